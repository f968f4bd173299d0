// An HTTP/1.1 request head, parsed once: the request line's method, target and version, and the
// header fields in arrival order (HttpHeaders).
//
// What counts: lines end with CR LF; the request line's words are separated by spaces (several
// in a row count as one); a field line is split at its first colon, the name kept as sent
// (without trimming), the value without the ASCII white space at either end. A line without a
// colon (the empty line that ends a head among them) is left out, and so is a field that could
// not be written again as it is (a name that is no token, a blank before the colon among them,
// or a value with a bare CR or LF or a NUL); the lines after either are read like the others: a
// caller that may hold bytes beyond the head passes the head alone.
//
// Threads: a plain value; parse() is pure. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http/http_headers.h"

namespace platform::http {

class RequestHead {
 public:
  // None when the request line has fewer than two words (a method and a target).
  static std::optional<RequestHead> parse(std::string_view head);

  const std::string& method() const { return method_; }    // as sent
  const std::string& target() const { return target_; }    // as sent
  const std::string& version() const { return version_; }  // empty when the line has none
  const HttpHeaders& fields() const { return fields_; }
  // How many field lines (lines with a colon) were left out because they could not be written
  // again as they are. A strict reader refuses such a head.
  std::size_t fieldsLeftOut() const { return fieldsLeftOut_; }

  // The value of the first field named `name` (compared without regard to ASCII case); none
  // when absent.
  std::optional<std::string_view> value(std::string_view name) const { return fields_.first(name); }

 private:
  std::string method_;
  std::string target_;
  std::string version_;
  HttpHeaders fields_;
  std::size_t fieldsLeftOut_ = 0;
};

}  // namespace platform::http
