#include "vidplay/player/text_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace vidplay {

namespace {

// Removes one leading "+" (from_chars accepts only "-"); a second sign after it is refused.
bool stripPlus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
  // The magnitude of the 64-bit range's lower end is one more than that of its upper end.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto magnitude = text::parseDecimal(text, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parseFloatLiteral(std::string_view text) {
  if (!stripPlus(text) || text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  // A literal beyond the range of a double (ec == result_out_of_range) counts as no number.
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> truncateToInt64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double t = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> int64OfDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double t = std::trunc(value);
  // -2^63 is the range's lower end; 2^63 is already past its upper end.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace vidplay
