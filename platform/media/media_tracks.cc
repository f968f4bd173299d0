/*
 * Reads the audio and subtitles renditions out of an HLS master playlist and picks the default
 * audio. The playlist is cut into lines, each relevant tag yields a rendition or group names, and
 * a second pass keeps the renditions of the chosen groups. The default choice compares their
 * languages with a wanted list, which can be built from the locale variables of the environment.
 * Nothing here keeps state between calls.
 */
#include "platform/media/media_tracks.h"

#include "platform/media/subtitles.h"

#include <cstdlib>

namespace platform {
namespace {

// Either line ending character closes a piece and empty pieces are dropped, so "a\r\nb" gives "a"
// and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

HlsMasterTracks readMasterTracks(std::string_view masterPlaylist) {
  std::vector<HlsRendition> all;
  std::optional<std::string> audioGroup, subtitlesGroup;
  for (std::string_view line : lines(masterPlaylist)) {
    line = trim(line);
    if (line.rfind("#EXT-X-MEDIA:", 0) == 0) {
      const std::string_view list = line.substr(13);
      HlsRendition r;
      r.type = std::string(hlsAttribute(list, "TYPE").value_or(""));
      if (r.type != "AUDIO" && r.type != "SUBTITLES") continue;
      r.groupId = std::string(hlsAttribute(list, "GROUP-ID").value_or(""));
      r.name = std::string(hlsAttribute(list, "NAME").value_or(""));
      r.language = std::string(hlsAttribute(list, "LANGUAGE").value_or(""));
      r.uri = std::string(hlsAttribute(list, "URI").value_or(""));
      r.isDefault = hlsAttribute(list, "DEFAULT") == "YES";
      r.autoselect = hlsAttribute(list, "AUTOSELECT") == "YES";
      r.forced = hlsAttribute(list, "FORCED") == "YES";
      all.push_back(std::move(r));
    } else if (line.rfind("#EXT-X-STREAM-INF:", 0) == 0) {
      // The group of the first variant that names one (as chooseSubtitlesRendition reads it).
      const std::string_view list = line.substr(18);
      // Each type takes its group independently, so the audio group may come from one variant and
      // the subtitles group from a later one.
      if (auto g = hlsAttribute(list, "AUDIO"); g && !audioGroup) audioGroup = std::string(*g);
      if (auto g = hlsAttribute(list, "SUBTITLES"); g && !subtitlesGroup) {
        subtitlesGroup = std::string(*g);
      }
    }
  }
  HlsMasterTracks out;
  // Filtering waits until here because a variant line may follow the renditions it refers to.
  for (HlsRendition& r : all) {
    // Audio without a URI stays in the list, while subtitles need one.
    if (r.type == "AUDIO" && (!audioGroup || r.groupId == *audioGroup)) {
      out.audio.push_back(std::move(r));
    } else if (r.type == "SUBTITLES" && !r.uri.empty() &&
               (!subtitlesGroup || r.groupId == *subtitlesGroup)) {
      out.subtitles.push_back(std::move(r));
    }
  }
  return out;
}

bool languageMatches(std::string_view range, std::string_view tag) {
  if (range.empty() || tag.empty()) return false;
  if (range == "*") return true;
  if (tag.size() < range.size()) return false;
  for (size_t i = 0; i < range.size(); ++i) {
    if (lower(range[i]) != lower(tag[i])) return false;
  }
  // A prefix counts only up to a subtag boundary: "en" matches "en-US" but not "eng", where tag[2]
  // is 'g'.
  return tag.size() == range.size() || tag[range.size()] == '-';
}

std::optional<size_t> defaultAudioRendition(const std::vector<HlsRendition>& audio,
                                            const std::vector<std::string>& appLanguages) {
  if (audio.empty()) return std::nullopt;
  for (size_t i = 0; i < audio.size(); ++i) {
    if (audio[i].isDefault) return i;
  }
  // Languages form the outer loop, so the most wanted one wins over playlist order.
  for (const std::string& want : appLanguages) {
    for (size_t i = 0; i < audio.size(); ++i) {
      if (audio[i].autoselect && languageMatches(want, audio[i].language)) return i;
    }
  }
  return 0;
}

std::vector<std::string> applicationLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string_view locale) {
    // "de_DE@euro" becomes "de_DE"; with neither mark present the search gives npos and the whole
    // name is kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return;
    std::string tag(locale);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    // A repeated language keeps its first, more wanted place.
    for (const std::string& have : out) {
      if (have == tag) return;
    }
    out.push_back(std::move(tag));
  };
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name)) add(v);
  }
  return out;
}

}  // namespace platform
