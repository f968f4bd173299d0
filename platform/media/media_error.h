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

// The classes of error that the engine reports: each has its own domain and code, and the
// message is the one GStreamer gave.
enum MediaErrorCode : int64_t {
  kMediaErrorUnknown = -1,          // anything else
  kMediaErrorNotFound = 2,          // the server answered 404, the file does not exist, no URL
  kMediaErrorUnsupportedMedia = 3,  // no demuxer or decoder for the data (or not installed)
  kMediaErrorDecodeFailed = 4,      // the data is corrupt
  kMediaErrorNetwork = 5,  // connection refused, reset or timed out, an error answer, an outage
};
inline constexpr char kMediaErrorDomainUnknown[] = "media.unknown";
inline constexpr char kMediaErrorDomainNotFound[] = "media.notFound";
inline constexpr char kMediaErrorDomainUnsupported[] = "media.unsupportedFormat";
inline constexpr char kMediaErrorDomainDecode[] = "media.decode";
inline constexpr char kMediaErrorDomainNetwork[] = "media.network";

// The error of class `code` with `message`.
inline MediaError makeMediaError(MediaErrorCode code, std::string message) {
  const char* domain = kMediaErrorDomainUnknown;
  switch (code) {
    case kMediaErrorNotFound:
      domain = kMediaErrorDomainNotFound;
      break;
    case kMediaErrorUnsupportedMedia:
      domain = kMediaErrorDomainUnsupported;
      break;
    case kMediaErrorDecodeFailed:
      domain = kMediaErrorDomainDecode;
      break;
    case kMediaErrorNetwork:
      domain = kMediaErrorDomainNetwork;
      break;
    case kMediaErrorUnknown:
      break;
  }
  return MediaError{domain, code, std::move(message)};
}

}  // namespace platform
