/*
 * Converts byte by byte in both directions, and the encoder escapes the percent sign itself so
 * that decoding restores the path.
 */
#include "platform/net/http/percent_encoding.h"

#include "common/text.h"

namespace platform::http {

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Keeps both digit reads in range: in "a%2" the sign is at 1 and the size is 3, so 1 + 2 >= 3
    // gives none.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = text::hexDigitValue(text[i + 1]), lo = text::hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the digits, so output is not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

namespace {

bool staysInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string percentEncodedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that the shift gives an index from 0 to 15: 0xC3 gives 12 and 3, written "%C3".
  for (unsigned char c : path) {
    if (staysInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform::http
