// The error values that the engine reports: a domain, a code and a message. URL errors use the
// domain kUrlErrorDomain and the usual codes below; file-system errors use kPosixErrorDomain and
// errno values.
//
// Threads: plain values.
#pragma once

#include <string>

namespace hlsget {

struct Error {
  std::string domain;
  long code = 0;
  std::string message;

  bool operator==(const Error& other) const { return domain == other.domain && code == other.code; }
};

inline constexpr const char* kUrlErrorDomain = "UrlErrorDomain";  // the URL loading layer's
inline constexpr const char* kPosixErrorDomain = "POSIXErrorDomain";

// URL error codes.
enum UrlErrorCode : long {
  unknown = -1,
  cancelled = -999,
  badURL = -1000,
  timedOut = -1001,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  badServerResponse = -1011,
  cannotCreateFile = -3000,
};

}  // namespace hlsget
