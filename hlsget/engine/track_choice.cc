/*
 * Brings a choice of languages into one canonical form and tests language ranges against rendition
 * tags. isDefault() and describe() both start from normalized(), so choices that differ in letter
 * case, repeats or entries beside "*" give the same answers. languageMatches() does not check a
 * range's form; isLanguageRange() does that separately.
 */
#include "hlsget/engine/track_choice.h"

#include <algorithm>

#include "common/scramble.h"

namespace hlsget {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Keeps the first-seen order and drops repeats: {"EN", "en", "fr"} becomes {"en", "fr"}, and
// {"EN", "*"} becomes {"*"}. No list stays no list and an empty one stays empty, since the two
// mean different things.
std::optional<std::vector<std::string>> normalizedList(
    const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& range : *list) {
    if (range == "*") return std::vector<std::string>{"*"};
    std::string r = range;
    std::transform(r.begin(), r.end(), r.begin(), lower);
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  }
  return out;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& r : list) {
    if (!out.empty()) out += ",";
    out += r;
  }
  return out;
}

}  // namespace

TrackChoice TrackChoice::normalized() const {
  TrackChoice out;
  out.audio = normalizedList(audio);
  out.subtitles = normalizedList(subtitles);
  // Audio gets no such step: without a list it keeps the default rendition alone, so there {"*"}
  // is a real choice.
  if (out.subtitles && *out.subtitles == std::vector<std::string>{"*"}) out.subtitles.reset();
  return out;
}

bool TrackChoice::isDefault() const {
  const TrackChoice n = normalized();
  return !n.audio && !n.subtitles;
}

std::string TrackChoice::describe() const {
  const TrackChoice n = normalized();
  std::string out;
  if (n.audio) out += UNSCRAMBLE("audio=") + joined(*n.audio) + "\n";
  if (n.subtitles) out += UNSCRAMBLE("subtitles=") + joined(*n.subtitles) + "\n";
  return out;
}

bool isLanguageRange(std::string_view range) {
  if (range == "*") return true;
  std::size_t i = 0;
  bool first = true;
  while (true) {
    std::size_t n = 0;
    while (i < range.size() && range[i] != '-') {
      // The first subtag takes letters alone, so "es-419" passes and "419" does not.
      if (!isAlpha(range[i]) && (first || !isDigit(range[i]))) return false;
      ++i;
      ++n;
    }
    // Also refuses empty subtags, as in "", "-en", "en-" and "en--us".
    if (n < 1 || n > 8) return false;
    if (i == range.size()) return true;
    ++i;  // "-"
    first = false;
  }
}

bool languageMatches(std::string_view range, const std::optional<std::string>& language) {
  if (range == "*") return true;
  if (!language || language->size() < range.size()) return false;
  for (std::size_t i = 0; i < range.size(); ++i) {
    if (lower((*language)[i]) != lower(range[i])) return false;
  }
  // The range must end at a subtag border: "en" matches "en-US" but not "eng".
  return language->size() == range.size() || (*language)[range.size()] == '-';
}

}  // namespace hlsget
