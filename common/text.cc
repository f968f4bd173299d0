/*
 * Implements the byte-level helpers for trimming, ASCII case, decimal numbers, UTF-8 checking and
 * replacing. The prefix test rests on the equality test, which folds ASCII letters alone, so other
 * bytes must match exactly. Both replacing functions share one left-to-right scan that builds a
 * new string.
 */
#include "common/text.h"

namespace text {

std::string_view trimmed(std::string_view s, std::string_view chars) noexcept {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(chars);
  // The result points into the bytes of s and must not outlive them.
  return s.substr(first, last - first + 1);
}

std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUppered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

bool startsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && equalsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

std::optional<std::uint64_t> parseDecimal(std::string_view s, std::uint64_t max) noexcept {
  // Without this, empty input would skip the loop and read as 0.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool isValidUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Keeps the reads below inside the input; i < n holds here, so the subtraction cannot wrap.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min is the smallest value that needs this length: C0 AF decodes to 0x2F, below 0x80, and is
    // refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at start without moving it on, so the loop would not end.
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  // A match moves start by at least one byte, so zero means there was none and s can stay as it
  // is.
  if (start == 0) return;
  out.append(s, start, std::string::npos);
  // s is unchanged up to here, so from and to may be views into it.
  s = std::move(out);
}

std::string replacedAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out(s);
  replaceAll(out, from, to);
  return out;
}

}  // namespace text
