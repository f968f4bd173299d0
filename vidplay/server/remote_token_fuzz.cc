// The relay token decoder: whatever it accepts is an http(s) URL that encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vidplay/server/server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto url = vidplay::decodeRemoteToken(token);
  if (url) {
    auto again = vidplay::encodeRemoteToken(*url);
    if (!again || vidplay::decodeRemoteToken(*again) != url) __builtin_trap();
  }
  if (auto routed = vidplay::routeRemotePath(token))
    (void)vidplay::decodeRemoteToken(routed->second);
  return 0;
}
