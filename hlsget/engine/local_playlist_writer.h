// Turns a completed task's file list (TaskFileList) into the text of its local playlist: an HLS
// playlist that names the task's files by their absolute paths on disk. For a media playlist it
// states every key change (METHOD=NONE where encryption stops, IVs as written), initialisation
// sections where they change, discontinuities, gaps, dates, the media and discontinuity sequences,
// the target duration and a version that fits the tags it writes; byte ranges are gone, each range
// being a file of its own. For a master copied with renditions it is a master playlist naming the
// local media playlists (made by makeMediaPlaylist) of the variant and of each rendition.
//
// Threads: a pure function of its argument; call it from any thread. It reads and writes no file.
#pragma once

#include <string>

#include "hlsget/engine/task_file_list.h"

namespace hlsget {

class LocalPlaylistWriter {
 public:
  // Never fails: header values that the playlist lacks (or that are not integers) leave their line
  // out, and a segment whose duration is not a number is written with the duration 0. Entries are
  // written whatever their dataLength (files that failed to arrive are listed too).
  static std::string makeLocalPlaylist(const TaskFileList& info);
  // The local media playlist of `info` itself (the variant's, or a rendition's).
  static std::string makeMediaPlaylist(const TaskFileList& info);
  // The local master: the renditions' EXT-X-MEDIA tags with their local playlists' paths, then the
  // variant at info.localMediaPath.
  static std::string makeLocalMaster(const TaskFileList& info);

  // The helpers the writer is built from, for its tests.
  // True and `out` set when the whole text is [+-]digits and fits in a signed 64-bit integer.
  static bool readInteger(const std::string& text, long long& out);
  // The whole text as a C-locale decimal floating-point number, else 0.
  static double readDuration(const std::string& text);
};

}  // namespace hlsget
