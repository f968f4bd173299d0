// Errors of the media engine are values: a domain, a code and a human-readable message.
//
// Threads: plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct MediaError {
  std::string domain;
  int64_t code = 0;
  std::string message;  // the localized description

  friend bool operator==(const MediaError&, const MediaError&) = default;
};

// Domains and codes the GStreamer engine reports. Errors posted by GStreamer keep GStreamer's own
// domain name ("gst-resource-error-quark", ...) and code; these cover what the engine adds.
inline constexpr char kMediaErrorDomain[] = "platform.media";
enum MediaErrorCode : int64_t {
  kMediaErrorUnknown = -1,
  kMediaErrorCannotOpen = 1,        // the asset's URL cannot be opened or is not a URL
  kMediaErrorNotFound = 2,          // the server answered 404 or the file does not exist
  kMediaErrorUnsupportedMedia = 3,  // no demuxer or decoder for the data
  kMediaErrorDecodeFailed = 4,      // the data is corrupt
  kMediaErrorNetwork = 5,           // connection refused, reset, timed out
  kMediaErrorEngineMissing = 6,     // a GStreamer element the engine needs is not installed
};

}  // namespace platform
