// The URI resolver reads outside text: playlists' references and their bases, the addresses the
// application opens. The input is "BASE\nREFERENCE". Every http(s) address it makes is one that the
// URL layer reads again, with a path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/url/uri_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = in.find('\n');
  const std::string_view base = in.substr(0, newline);
  const std::string_view reference =
      newline == std::string_view::npos ? std::string_view() : in.substr(newline + 1);
  (void)platform::UriResolver::pathOf(in);
  if (platform::UriResolver::isHttpAddress(base) && !platform::UriResolver::pathOf(base))
    __builtin_trap();
  const auto target = platform::UriResolver::resolve(base, reference);
  if (!target) return 0;
  const std::string scheme = platform::UriResolver::schemeOf(*target);
  if (scheme == "http" || scheme == "https") {
    if (!platform::UriResolver::isHttpAddress(*target) || !platform::UriResolver::pathOf(*target))
      __builtin_trap();
  }
  return 0;
}
