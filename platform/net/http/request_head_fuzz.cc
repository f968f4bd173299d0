// The request head parser on random bytes: every field it keeps is found again by its name, in
// any case, as the first field of that name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "platform/net/http/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = platform::http::RequestHead::parse(bytes);
  if (!head) return 0;
  if (head->method().empty() || head->target().empty()) __builtin_trap();
  for (std::size_t i = 0; i < head->fields().size(); ++i) {
    const auto& field = head->fields()[i];
    const auto* found = head->field(text::asciiUppered(field.name));
    if (!found || found > &field) __builtin_trap();
    if (!text::equalsIgnoringAsciiCase(found->name, field.name)) __builtin_trap();
    if (field.name.find("\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
