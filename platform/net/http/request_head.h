// An HTTP/1.1 request head, parsed once: the request line's method, target and version, and the
// header fields in arrival order with an index by lower-cased name, so that a lookup compares
// whole names instead of lower-casing every line again.
//
// What counts: lines end with CR LF; the request line's words are separated by spaces (several
// in a row count as one); a field line is split at its first colon, the name kept as sent
// (without trimming), the value as sent after the colon. A line without a colon (the empty line
// that ends a head among them) is left out, and the lines after it are read like the others: a
// caller that may hold bytes beyond the head passes the head alone.
//
// Threads: a plain value; parse() is pure. Any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct HeaderField {
  std::string name;      // as sent
  std::string rawValue;  // everything after the colon, as sent
  // The value without the ASCII white space at either end.
  std::string_view value() const;
};

class RequestHead {
 public:
  // None when the request line has fewer than two words (a method and a target).
  static std::optional<RequestHead> parse(std::string_view head);

  const std::string& method() const { return method_; }    // as sent
  const std::string& target() const { return target_; }    // as sent
  const std::string& version() const { return version_; }  // empty when the line has none
  const std::vector<HeaderField>& fields() const { return fields_; }

  // The first field named `name` (compared without regard to ASCII case); none when absent.
  const HeaderField* field(std::string_view name) const;
  // That field's trimmed value.
  std::optional<std::string_view> value(std::string_view name) const;

 private:
  std::string method_;
  std::string target_;
  std::string version_;
  std::vector<HeaderField> fields_;
  std::map<std::string, std::size_t, std::less<>> index_;  // lower-cased name -> first field
};

}  // namespace platform::http
