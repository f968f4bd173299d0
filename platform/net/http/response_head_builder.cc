/*
 * Appends each part to one string as it comes, so the order of calls is the order in the head, and
 * finish() has to come last.
 */
#include "platform/net/http/response_head_builder.h"

namespace platform::http {

ResponseHeadBuilder::ResponseHeadBuilder(std::string_view protocol, int status,
                                         std::string_view reason) {
  head_.reserve(256);
  head_ += protocol;
  head_ += ' ';
  head_ += std::to_string(status);
  head_ += ' ';
  head_ += reason;
  head_ += "\r\n";
}

ResponseHeadBuilder& ResponseHeadBuilder::field(std::string_view name, std::string_view value) {
  head_ += name;
  head_ += ": ";
  head_ += value;
  head_ += "\r\n";
  return *this;
}

ResponseHeadBuilder& ResponseHeadBuilder::field(std::string_view name, std::uint64_t value) {
  return field(name, std::string_view(std::to_string(value)));
}

std::string ResponseHeadBuilder::finish() {
  head_ += "\r\n";
  std::string head = std::move(head_);
  // A moved-from string may hold anything, so clearing it is what makes the builder empty.
  head_.clear();
  return head;
}

}  // namespace platform::http
