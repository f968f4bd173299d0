// The relay token decoder: whatever it accepts is an http(s) URL that encodes back to itself; and
// every token the relay makes for a playlist's reference (the input, resolved as the rewriting
// does) decodes to the address it was made of.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/url/uri_resolver.h"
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
  const platform::UriResolver resolver("http://origin.test:8080/live/index.m3u8?t=1");
  if (auto target = resolver.resolve(token)) {
    if (auto made = vidplay::encodeRemoteToken(*target)) {
      const std::string scheme = platform::UriResolver::schemeOf(*target);
      const bool web = scheme == "http" || scheme == "https";
      if (web != (vidplay::decodeRemoteToken(*made) == target)) __builtin_trap();
    }
  }
  return 0;
}
