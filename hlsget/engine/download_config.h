// What the plus download manager tells one HLS task to do.
//
// Threads: a plain record. The manager fills it before it hands it to a PlusDownloadOperation;
// from then on it is only read, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hlsget/engine/track_choice.h"

namespace hlsget {

struct DownloadConfig {
  // Address of the playlist, as the application gave it.
  std::string url;
  // The manager's identifier of the task; the engine never reads it.
  std::string taskId;
  // Extra request headers: the text of a JSON object (see request_headers.h).
  std::string headers;
  // The most sub-files of this task that are downloaded at the same time.
  std::int64_t maxConcurrenceCount = 4;
  // Absolute path of the folder that receives the segment files and the key file.
  std::string subFileSavePath;
  // Absolute path of the task's playlist file.
  std::string plusFileSavePath;
  // For a master playlist: copy the variant of highest BANDWIDTH not above this; none: the first.
  std::optional<std::int64_t> maxBandwidth;
  // For a master playlist: the audio languages and subtitles kept (track_choice.h).
  TrackChoice tracks;
};

}  // namespace hlsget
