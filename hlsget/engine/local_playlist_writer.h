// Turns a completed task's PlusFileInfo into the text of its local playlist: an HLS media
// playlist that names the key and the segments by their absolute paths on disk.
//
// Threads: a pure function of its argument; call it from any thread. It reads and writes no file.
#pragma once

#include <string>

#include "hlsget/engine/plus_file_info.h"

namespace hlsget {

class LocalPlaylistWriter {
 public:
  // Never fails: header values that are empty or not integers leave their line out, and a
  // segment whose duration is not a number is written with the duration 0. Entries are written
  // whatever their dataLength (files that failed to arrive are listed too).
  static std::string makeLocalPlaylist(const PlusFileInfo& info);

  // The helpers the writer is built from, for its tests.
  // True and `out` set when the whole text is [+-]digits and fits in a signed 64-bit integer.
  static bool readInteger(const std::string& text, long long& out);
  // The whole text as a C-locale decimal floating-point number, else 0.
  static double readDuration(const std::string& text);
};

}  // namespace hlsget
