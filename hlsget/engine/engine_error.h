// The error values that the engine reports: a domain, a code and a message. URL errors use the
// domain kUrlErrorDomain and the usual codes below; file-system errors use kPosixErrorDomain and
// errno values.
//
// Threads: plain values.
#pragma once

#include <string>

#include "platform/net/url/url_error.h"

namespace hlsget {

struct Error {
  std::string domain;
  long code = 0;
  std::string message;

  bool operator==(const Error& other) const { return domain == other.domain && code == other.code; }
};

inline constexpr const char* kUrlErrorDomain = platform::kUrlErrorDomain.data();
inline constexpr const char* kPosixErrorDomain = "POSIXErrorDomain";

// URL error codes: the URL loading layer's, and one of the engine's own.
enum UrlErrorCode : long {
  unknown = static_cast<long>(platform::UrlErrorCode::unknown),
  cancelled = static_cast<long>(platform::UrlErrorCode::cancelled),
  badURL = static_cast<long>(platform::UrlErrorCode::badURL),
  // A playlist names something an offline copy cannot carry (encryption other than AES-128 with
  // an http(s) key, a key format other than "identity").
  unsupportedURL = -1002,
  // A file stored encrypted does not decrypt with its key.
  cannotDecodeContentData = -1016,
  timedOut = static_cast<long>(platform::UrlErrorCode::timedOut),
  cannotConnectToHost = static_cast<long>(platform::UrlErrorCode::cannotConnectToHost),
  networkConnectionLost = -1005,
  badServerResponse = static_cast<long>(platform::UrlErrorCode::badServerResponse),
  cannotCreateFile = static_cast<long>(platform::UrlErrorCode::cannotCreateFile),
};

}  // namespace hlsget
