#include "hlsget/engine/hls_grammar.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/text.h"

namespace hlsget::hls {

namespace {

// What players skip around names, values and lines: ASCII white space but the line feed, which
// ends a line.
constexpr std::string_view kBlank = " \t\r\v\f";

bool isBlank(char c) {
  return kBlank.find(c) != std::string_view::npos;
}

}  // namespace

// Each round starts at `at`, just past the comma that ended the previous piece. The text A=1,
// B="x,y",C gives A with 1 and B with x,y (quoted); C has no "=" and is dropped.
AttributeList AttributeList::parse(std::string_view text) {
  AttributeList list;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eq = text.find('=', at);
    std::size_t comma = text.find(',', at);
    if (eq == std::string_view::npos || (comma != std::string_view::npos && comma < eq)) {
      // No "=" before the next comma: not an attribute.
      if (comma == std::string_view::npos) break;
      // In "X,Y=2" the comma at 1 comes before the "=" at 3, so reading resumes at 2 and Y is
      // still found.
      at = comma + 1;
      continue;
    }
    Attribute a;
    a.name = std::string(text::trimmed(text.substr(at, eq - at), kBlank));
    std::size_t v = eq + 1;
    while (v < text.size() && isBlank(text[v])) ++v;
    if (v < text.size() && text[v] == '"') {
      std::size_t close = text.find('"', v + 1);
      // Without a closing quote the value takes the rest of the text.
      if (close == std::string_view::npos) close = text.size();
      a.value = std::string(text.substr(v + 1, close - v - 1));
      a.quoted = true;
      // The search starts behind the closing quote, so commas inside the string do not end the
      // attribute; anything between the quote and the next comma is ignored.
      std::size_t next = text.find(',', close == text.size() ? close : close + 1);
      at = next == std::string_view::npos ? text.size() : next + 1;
    } else {
      std::size_t next = text.find(',', v);
      std::size_t end = next == std::string_view::npos ? text.size() : next;
      a.value = std::string(text::trimmed(text.substr(v, end - v), kBlank));
      at = next == std::string_view::npos ? text.size() : next + 1;
    }
    // An attribute with nothing before its "=" is read past but not kept.
    if (!a.name.empty()) list.attributes_.push_back(std::move(a));
  }
  return list;
}

std::optional<std::string> AttributeList::get(std::string_view name) const {
  for (const auto& a : attributes_) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // With "<=" a final line feed still yields an empty last line: "a\n" gives "a" and "", and an
  // empty text gives one empty line.
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back(text::trimmed(text.substr(at, end - at), kBlank));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::optional<Tag> tagOf(std::string_view line, std::string_view prefix) {
  // Refusing an empty prefix also ensures that a matching line has at least one character, which
  // substr(1) below needs.
  if (prefix.empty() || line.substr(0, prefix.size()) != prefix) return std::nullopt;
  // Only the first colon splits, so "#EXT-A:b:c" has the value "b:c".
  std::size_t colon = line.find(':');
  Tag t;
  t.name = text::trimmed(
      line.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1), kBlank);
  t.value = colon == std::string_view::npos ? std::string_view()
                                            : text::trimmed(line.substr(colon + 1), kBlank);
  return t;
}

std::optional<std::uint64_t> decimalInteger(std::string_view text) {
  // At most 19 digits, as written: any such number fits 64 bits.
  text = text::trimmed(text, kBlank);
  // The largest 19-digit number, 9999999999999999999, is below 2^64. Leading zeros count too, so a
  // 1 written with 20 digits is refused.
  if (text.size() > 19) return std::nullopt;
  return text::parseDecimal(text);
}

std::optional<std::int64_t> signedInteger(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // One optional sign, then digits only; from_chars takes the '-' itself.
  const char* digits = (begin != end && (*begin == '+' || *begin == '-')) ? begin + 1 : begin;
  if (digits == end) return std::nullopt;
  for (const char* p = digits; p != end; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
  }
  if (*begin == '+') ++begin;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> decimalFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;
  if (begin == end || *begin == '+') return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<RangeSpec> byteRangeSpec(std::string_view text) {
  RangeSpec r;
  std::size_t at = text.find('@');
  // Without "@", `at` is npos and the whole text is the length. "100@20" gives length 100 and
  // offset 20.
  auto length = decimalInteger(text.substr(0, at));
  if (!length) return std::nullopt;
  r.length = *length;
  if (at != std::string_view::npos) {
    auto offset = decimalInteger(text.substr(at + 1));
    // An unreadable offset fails the whole range, so that it is not mistaken for an absent one.
    if (!offset) return std::nullopt;
    r.offset = *offset;
  }
  return r;
}

std::optional<std::string> iv128(std::string_view text) {
  text = text::trimmed(text, kBlank);
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::string_view digits = text.substr(2);
  if (digits.size() > 32) return std::nullopt;
  std::string out(16, '\0');
  // Fewer digits than 32 stand for a number with leading zeros.
  std::size_t pad = 32 - digits.size();
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int d = text::hexDigitValue(digits[i]);
    if (d < 0) return std::nullopt;
    // Counts half-bytes from the left of the result, the even ones being the high halves. "0x1A2"
    // has pad 29, so its digits go to 29, 30 and 31, and the last two bytes become 01 A2.
    std::size_t nibble = pad + i;
    out[nibble / 2] = static_cast<char>(static_cast<unsigned char>(out[nibble / 2]) |
                                        (nibble % 2 == 0 ? d << 4 : d));
  }
  return out;
}

}  // namespace hlsget::hls
