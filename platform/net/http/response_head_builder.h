// Builds the text of an HTTP response head: the status line, the fields in the order added, and
// the empty line that ends the head.
//
// The builder takes every word of the head from its caller (the protocol name included), so
// that texts a library keeps scrambled stay with the code that uses them. It writes what it is
// given: a caller passes names that are tokens and values without CR, LF or NUL
// (platform::isHeaderName and isHeaderValue tell), unless a test means to send a broken head.
//
// Threads: a plain value; any thread, one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::http {

class ResponseHeadBuilder {
 public:
  // "PROTOCOL STATUS REASON", e.g. ("HTTP/1.1", 206, "Partial Content").
  ResponseHeadBuilder(std::string_view protocol, int status, std::string_view reason);

  ResponseHeadBuilder& field(std::string_view name, std::string_view value);
  ResponseHeadBuilder& field(std::string_view name, std::uint64_t value);

  // The head, ended by its empty line. The builder is left empty.
  std::string finish();

 private:
  std::string head_;
};

}  // namespace platform::http
