// Small text helpers shared by every layer: ASCII whitespace and case, decimal numbers, UTF-8
// checking and replacing, base64. Everything works on bytes; nothing depends on the C locale.
//
// Thread safety: everything here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";
// What may surround an HTTP field value (optional white space and a line end left over).
inline constexpr std::string_view kHttpSpace = " \t\r\n";

constexpr bool isAsciiSpace(char c) noexcept {
  return kAsciiSpace.find(c) != std::string_view::npos;
}

// `s` without the characters of `chars` at either end.
std::string_view trimmed(std::string_view s, std::string_view chars = kAsciiSpace) noexcept;

constexpr char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string asciiLowered(std::string_view s);
std::string asciiUppered(std::string_view s);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;
bool startsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix) noexcept;

// The value of one hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits 0-9 only (no sign, no space, at least one digit), within `max`; anything else is
// no number.
std::optional<std::uint64_t> parseDecimal(std::string_view s,
                                          std::uint64_t max = UINT64_MAX) noexcept;

// Well-formed UTF-8 (U+0000 allowed): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes) noexcept;

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without rescanning
// what was put in.
void replaceAll(std::string& s, std::string_view from, std::string_view to);
std::string replacedAll(std::string_view s, std::string_view from, std::string_view to);

// Base64 with the standard alphabet and padding, no line breaks (RFC 4648, 4).
std::string base64Encoded(std::string_view bytes);
// The bytes of strict base64: whole quads of the standard alphabet, padding only at the end of the
// last one, no bits set past the bytes it carries; none for anything else (white space included).
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace text
