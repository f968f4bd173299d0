// Strict parsing of numbers written as text in method call arguments.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vidplay {

// A decimal integer with an optional leading "+" or "-" and nothing else (no spaces, no
// fraction), within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// A floating-point literal as a whole: optional sign, digits with an optional fraction and
// exponent, or "inf"/"infinity"/"nan" in any case. No surrounding spaces, no hexadecimal form;
// a literal beyond the range of a double is refused.
std::optional<double> parseFloatLiteral(std::string_view text);

// A double truncated toward zero to a signed 64-bit integer; none when it is not finite.
// Values beyond the range are clamped to its ends.
std::optional<std::int64_t> truncateToInt64(double value);

// A double truncated toward zero when the result is a signed 64-bit integer (as the text form
// must be); none when it is not finite or lies beyond that range (1e300, 2^63).
std::optional<std::int64_t> int64OfDouble(double value);

}  // namespace vidplay
