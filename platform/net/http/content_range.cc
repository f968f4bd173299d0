/*
 * Parses by narrowing one view of the text: blanks go first, then the unit, and the first dash and
 * first slash cut the rest into three pieces, each of which can end the parse with none.
 */
#include "platform/net/http/content_range.h"

#include <charconv>

namespace platform::http {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, the whole text, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits past 64 bits come back as an error in ec, so 18446744073709551616 is refused and not
  // wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
  text = trimmed(text);
  constexpr std::string_view unit = "bytes";
  if (text.size() <= unit.size()) return std::nullopt;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != unit[i]) return std::nullopt;
  }
  if (text[unit.size()] != ' ') return std::nullopt;
  text = trimmed(text.substr(unit.size()));
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  // In "bytes -1-5/10" the first dash is the sign, so the piece before it is empty and number()
  // refuses it.
  auto first = number(text.substr(0, dash));
  auto last = number(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = number(total);
    // Positions count from 0 and last is included, so 0-499 needs a total of at least 500.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

}  // namespace platform::http
