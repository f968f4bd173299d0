// The Content-Range field of a range answer comes from the origin: any bytes. What is read must
// hold together.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/http/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto range = platform::http::parseContentRange(text)) {
    if (range->first > range->last) __builtin_trap();
    if (range->total && *range->total <= range->last) __builtin_trap();
  }
  return 0;
}
