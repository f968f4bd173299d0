// The lexical layer of RFC 8216 playlists: lines, tags and attribute lists (section 4.2).
//
// Threads: pure functions; call them from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hlsget::hls {

// One attribute of an attribute list. `quoted` tells a quoted-string (value without its quotes)
// from an enumerated string, a number, a hexadecimal sequence or a resolution (value as
// written).
struct Attribute {
  std::string name;
  std::string value;
  bool quoted = false;
};

class AttributeList {
 public:
  // Reads `text` as players do: names and unquoted values trimmed of blanks, so that white space
  // after a comma is no part of the next name; a quoted string runs to its closing quote, commas
  // included; an attribute without "=" is skipped. Never fails.
  static AttributeList parse(std::string_view text);

  // The value of the first attribute named `name` (exact match); none when absent.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<Attribute>& attributes() const { return attributes_; }

 private:
  std::vector<Attribute> attributes_;
};

// The lines of a playlist text: split at LF, a CR before it dropped, each trimmed of blanks.
std::vector<std::string_view> lines(std::string_view text);

// A line that begins with `prefix` (the tag opener, "#EXT"): "#EXT-X-NAME:value" gives the name
// "EXT-X-NAME" (without "#") and the value "value" (empty without ":").
struct Tag {
  std::string_view name;
  std::string_view value;
};
std::optional<Tag> tagOf(std::string_view line, std::string_view prefix);

// A decimal-integer attribute or tag value (digits only, fits 64 bits).
std::optional<std::uint64_t> decimalInteger(std::string_view text);
// A signed decimal integer as a copy writes it back: one optional sign, then digits only, within
// 64 bits ("007" and "+3" included).
std::optional<std::int64_t> signedInteger(std::string_view text);
// A duration: the whole text as a C-locale decimal floating-point number (one optional "+"),
// finite; none otherwise.
std::optional<double> decimalFloat(std::string_view text);
// "n[@o]" of EXT-X-BYTERANGE and of EXT-X-MAP's BYTERANGE; the offset none when absent.
struct RangeSpec {
  std::uint64_t length = 0;
  std::optional<std::uint64_t> offset;
};
std::optional<RangeSpec> byteRangeSpec(std::string_view text);
// A hexadecimal sequence "0x..." of exactly 16 bytes (an IV), as raw bytes.
std::optional<std::string> iv128(std::string_view text);

}  // namespace hlsget::hls
