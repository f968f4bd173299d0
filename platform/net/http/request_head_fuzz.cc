// The request head parser on random bytes: every field it keeps could be written again as it is,
// its value is trimmed, and it is found again by its name, in any case, as the first field of
// that name.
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
  const auto& fields = head->fields().fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    if (!platform::isHeaderName(field.name) || !platform::isHeaderValue(field.value))
      __builtin_trap();
    if (text::trimmed(field.value) != field.value) __builtin_trap();
    std::size_t firstOfName = 0;
    while (!platform::headerNameEquals(fields[firstOfName].name, field.name)) ++firstOfName;
    auto found = head->value(text::asciiUppered(field.name));
    if (!found || *found != fields[firstOfName].value) __builtin_trap();
  }
  return 0;
}
