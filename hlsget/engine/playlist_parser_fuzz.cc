// Playlist texts as they arrive from the network, and the records they make handed to the local
// playlist writer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hlsget/engine/local_playlist_writer.h"
#include "hlsget/engine/playlist_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto out = hlsget::PlaylistParser::parseText("http://127.0.0.1:8080/a/b/index.m3u8?t=1",
                                               "/tmp/N-plus", text);
  if (out.info) {
    std::string local = hlsget::LocalPlaylistWriter::makeLocalPlaylist(*out.info);
    if (local.rfind("#EXTM3U\n", 0) != 0) __builtin_trap();
  }
  hlsget::PlaylistParser::headerFields(text);
  return 0;
}
