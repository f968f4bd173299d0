// File lists with arbitrary field texts (as a reading could leave them) handed to the local
// playlist writer: the header values, key attributes and segment durations come from the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hlsget/engine/local_playlist_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto at = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
  auto playlist = std::make_shared<hlsget::hls::MediaPlaylist>();
  playlist->version = hlsget::hls::signedInteger(at(0));
  playlist->targetDuration = hlsget::hls::signedInteger(at(1));
  playlist->playlistType = at(2);
  playlist->mediaSequence = hlsget::hls::signedInteger(at(3));
  playlist->firstKey.method = at(4);
  playlist->firstKey.iv = at(5);
  hlsget::TaskFileList info;
  info.playlist = playlist;
  for (std::size_t i = 6; i < parts.size(); ++i) {
    auto e = std::make_shared<hlsget::SubFileInfo>();
    e->index = (i == 6 && !parts[i].empty() && parts[i][0] == 'k') ? -1 : static_cast<long>(i - 7);
    e->duration = parts[i];
    e->hasDiscontinuity = parts[i].size() % 2 == 1;
    e->setDiskPath("/d/N-plus/" + std::to_string(i) + ".ts");
    info.fileInfos.push_back(e);
  }
  std::string out = hlsget::LocalPlaylistWriter::makeLocalPlaylist(info);
  if (out.rfind("#EXTM3U\n", 0) != 0) __builtin_trap();
  return 0;
}
