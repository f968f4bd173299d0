// The local and remote playlist rewriters on arbitrary texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/scramble.h"
#include "common/text.h"
#include "vidplay/server/server_internal.h"

// Sends one input through both playlist rewriters and traps when valid UTF-8 comes out invalid, so
// that a fuzzer reports a damaged multi-byte character as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text::isValidUtf8(text)) return 0;  // the server refuses other bodies before this
  std::string normalized = vidplay::normalizePlaylistText(text);
  std::string local = vidplay::rewriteDirectoryPlaylist(normalized, "/data/dl");
  if (!text::isValidUtf8(local)) __builtin_trap();
  const std::string secret(32, 'a');
  // A fixed port and secret make the result depend on the input alone, so a crash can be replayed.
  vidplay::AliasMaker alias = [&](const std::string& url, vidplay::RemoteResourceKind kind) {
    return vidplay::remoteAliasURL(url, kind, 8080, secret);
  };
  std::string remote =
      vidplay::rewriteRemotePlaylist(normalized, "https://origin.example/a/b/master.m3u8", alias);
  if (!text::isValidUtf8(remote)) __builtin_trap();
  return 0;
}
