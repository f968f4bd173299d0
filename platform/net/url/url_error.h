// The errors of URL loading and of the downloads built on it: a domain, a code and a message, with
// the platform's names for the codes. URL errors use kUrlErrorDomain and the codes below (those of
// the URL loading layer, and two that only the HLS download engine reports); file-system errors
// use kPosixErrorDomain and errno values.
//
// Threads: plain values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The domain of every error the URL loading layer reports.
inline constexpr std::string_view kUrlErrorDomain = "UrlErrorDomain";
// The domain of file-system errors (the code is the errno value).
inline constexpr std::string_view kPosixErrorDomain = "POSIXErrorDomain";

// The codes, with their usual values.
enum class UrlErrorCode : int {
  unknown = -1,
  cancelled = -999,
  badURL = -1000,
  timedOut = -1001,
  // A playlist names something an offline copy cannot carry (encryption other than AES-128 with
  // an http(s) key, a key format other than "identity", variables that cannot be read).
  unsupportedURL = -1002,
  cannotConnectToHost = -1004,
  resourceUnavailable = -1008,
  badServerResponse = -1011,
  // A file stored encrypted does not decrypt with its key.
  cannotDecodeContentData = -1016,
  // A connection would have reached an address that the request's AddressPolicy refuses.
  privateNetworkRefused = -1030,
  dataLengthExceedsMaximum = -1103,
  cannotCreateFile = -3000,
};

struct UrlError {
  std::string domain{kUrlErrorDomain};
  int code = static_cast<int>(UrlErrorCode::unknown);
  std::string message;  // for people: what went wrong, in English

  UrlError() = default;
  explicit UrlError(UrlErrorCode c, std::string msg = {});
  // A file-system error: kPosixErrorDomain, the errno value and its text.
  static UrlError fileSystem(const std::error_code& ec);

  // The name of the code ("timedOut", ...); "unknown" for codes outside the list.
  std::string_view name() const;
  bool is(UrlErrorCode c) const { return domain == kUrlErrorDomain && code == static_cast<int>(c); }
  bool isCancelled() const { return is(UrlErrorCode::cancelled); }
  // The same class of failure: domain and code (the message is for people only).
  bool operator==(const UrlError& other) const {
    return domain == other.domain && code == other.code;
  }
};

std::string_view urlErrorName(int code);

// How libcurl's result codes map to ours:
//   malformed URL, unsupported scheme                        -> badURL
//   operation timed out                                      -> timedOut
//   cannot resolve or connect                                -> cannotConnectToHost
//   partial body, receive/send failure, nothing or garbage
//   received, too many redirects, bad content encoding       -> badServerResponse
//   write callback refused (the body could not be stored)    -> cannotCreateFile
// (A body longer than its request's `maximumBodyLength` is ours too: dataLengthExceedsMaximum;
// so is a connection that the request's AddressPolicy refused: privateNetworkRefused.)
//   out of memory                                            -> resourceUnavailable
//   anything else                                            -> unknown
// (Cancellation is ours, not libcurl's: a cancelled task reports `cancelled`.)
UrlError urlErrorFromCurl(int curlCode, std::string_view detail = {});

}  // namespace platform
