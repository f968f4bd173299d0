/*
 * Converts literals between plain text and two scrambled forms. In the hex form, two parameter
 * bytes drive a running key. scrambleText writes that form and tryUnscramble reverses it, so their
 * key step and byte operations must stay exact mirrors. The other form XORs each byte with one
 * fixed key, and unscrambleBytes restores it. Malformed input gives an error message from
 * tryUnscramble but just an empty string from unscrambleBytes. No state is kept between calls.
 */
#include "common/scramble.h"

#include "common/text.h"

#include <cstdio>

namespace scramble {
Restored tryUnscramble(std::string_view stored) {
  Restored r;
  // Four digits are the two parameter bytes, so buf[0] and buf[1] exist below; exactly four
  // restore to empty text.
  if (stored.size() < 4 || stored.size() % 2 != 0) {
    r.error = kErrLength;
    return r;
  }
  std::string buf(stored.size() / 2, '\0');
  for (std::size_t i = 0; i < stored.size(); ++i) {
    int v = text::hexDigitValue(stored[i]);
    if (v < 0) {
      r.error = kErrHex;
      return r;
    }
    auto& b = reinterpret_cast<unsigned char&>(buf[i / 2]);
    // The high digit comes first: '4' then '1' gives 4, then 4 * 16 + 1 = 0x41.
    b = static_cast<unsigned char>(b * 16 + v);
  }
  const auto a = static_cast<std::uint8_t>(buf[0]);
  const auto b = static_cast<std::uint8_t>(buf[1]);
  if (a == 0 || b == 0) {
    r.error = kErrParameters;
    return r;
  }
  std::string out;
  out.reserve(buf.size() - 2);
  std::uint8_t key = b;
  for (std::size_t i = 2; i < buf.size(); ++i) {
    // The key wraps modulo 256 and depends on a, b and the position, not on the text.
    key = static_cast<std::uint8_t>(a + key * kKeyMultiplier);
    auto x = static_cast<std::uint8_t>(static_cast<std::uint8_t>(buf[i]) ^ key);
    // Undoes scrambleText's steps in reverse order: XOR, rotate, then subtract a.
    x = rotr8(x, a % 8);
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(x - a)));
  }
  // The added leading zero byte is always valid on its own, so checking the payload is the same
  // as checking the whole sequence; removing the first character removes exactly that byte.
  if (!text::isValidUtf8(out)) {
    r.error = kErrUtf8;
    return r;
  }
  r.text = std::move(out);
  return r;
}

// With a = 1, b = 2 and "A" (0x41), the key is 1 + 2 * 0x35 = 0x6b; 0x42 rotated left by 1 is
// 0x84, and XOR gives 0xef, so the result is "0102ef".
std::string scrambleText(std::string_view plain, std::uint8_t a, std::uint8_t b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  auto put = [&](std::uint8_t v) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  };
  put(a);
  put(b);
  std::uint8_t key = b;
  for (char ch : plain) {
    key = static_cast<std::uint8_t>(a + key * kKeyMultiplier);
    auto y = static_cast<std::uint8_t>(static_cast<std::uint8_t>(ch) + a);
    put(static_cast<std::uint8_t>(rotl8(y, a % 8) ^ key));
  }
  return out;
}

}  // namespace scramble

// Absent bytes and undecodable bytes both return empty, so callers cannot tell them apart.
std::string unscrambleBytes(const std::optional<std::vector<std::uint8_t>>& bytes, std::uint8_t key,
                            bool nonLossy) {
  if (!bytes) return {};
  std::string s;
  s.reserve(bytes->size());
  for (auto v : *bytes) s.push_back(static_cast<char>(v ^ key));
  if (!nonLossy) return text::isValidUtf8(s) ? s : std::string();
  // Non-lossy ASCII: 7-bit text in which \uXXXX stands for one UTF-16 code unit.
  std::u16string units;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return {};
    // An escape needs all six characters; a backslash that starts none is kept as text, while a
    // bad hex digit rejects the whole string.
    if (c == '\\' && i + 5 < s.size() && s[i + 1] == 'u') {
      unsigned v = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        char h = s[i + k];
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) ok = false;
        v = v * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
      }
      if (!ok) return {};
      units.push_back(static_cast<char16_t>(v));
      // The loop's own increment skips the sixth character.
      i += 5;
    } else {
      units.push_back(c);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return {};
      // Joins a surrogate pair and consumes its second unit: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. Unpaired halves return empty.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return {};
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}
