// A URL request, an HTTP response, the standard reason phrases, and URL text helpers.
//
// Threads: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http/http_headers.h"
#include "platform/net/url/address_class.h"

namespace platform {

// Sessions keep no response cache (nothing is stored in memory or on disk), so every policy loads
// from the origin; `reloadIgnoringLocalCacheData` also asks intermediaries not to answer from
// their caches ("Cache-Control: no-cache", unless the request sets that header itself).
enum class CachePolicy {
  useProtocolCachePolicy,
  reloadIgnoringLocalCacheData,
};

// Which addresses a request may connect to. The address checked is the one each connection of the
// request reaches (the redirects' included, a connection reused from the pool included), after its
// name is resolved; a refused connection ends the task with `privateNetworkRefused` (a name with
// further addresses tries those first). Classes: address_class.h.
enum class AddressPolicy {
  any,
  // Once a connection of the request has reached a public address, its later ones must too: no
  // redirect from the public internet into the user's own machine or networks. The first
  // request of a stream.
  publicOnceReached,
  // Every connection must reach a public address: the later requests of a stream whose first
  // request came from the public internet.
  publicOnly,
};

struct UrlRequest {
  UrlRequest() = default;
  explicit UrlRequest(std::string u, CachePolicy policy = CachePolicy::useProtocolCachePolicy,
                      double timeout = 0)
      : url(std::move(u)), cachePolicy(policy), timeoutInterval(timeout) {}

  std::string url;  // absolute "http" or "https" URL
  std::string httpMethod = "GET";
  HttpHeaders headers;   // sent as given, in order (it holds no field that cannot be sent)
  std::string httpBody;  // sent when not empty (with its length)
  CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
  // Seconds without any byte moving (connecting included) before the task fails with
  // `timedOut`; 0 uses the session configuration's `timeoutIntervalForRequest`.
  double timeoutInterval = 0;
  // Data tasks with a completion handler (the whole body in memory): the most body bytes taken;
  // a body that is announced or turns out longer ends the task with `dataLengthExceedsMaximum`
  // as soon as that is known. 0: no limit.
  std::int64_t maximumBodyLength = 0;
  // Seconds the task may take from the start of its transfer to its end (time suspended not
  // counted), however steadily bytes come; past it the task fails with `timedOut`. 0 uses the
  // session configuration's `timeoutIntervalForResource`.
  double totalTimeout = 0;
  AddressPolicy addressPolicy = AddressPolicy::any;
  // Download tasks: the response's bodyFingerprint gives the 64-bit XXH3 of the file's bytes, taken
  // as they are written (no second read of the file).
  bool fingerprintBody = false;
  // Download tasks: the permission bits of the file the body is written to, under the process's
  // umask; private by default. A caller that moves the file into place as it is spares itself a
  // chmod. A file continued from resume data keeps the bits it was made with.
  unsigned fileMode = 0600;
  // Transfers of one session that name the same non-empty group run at most `admissionGroupLimit`
  // (at least 1) at once, besides the per-host limit; the rest wait their turn as those over the
  // host limit do (their time-outs start when they do). For a caller that hands the session its
  // next transfers ahead, so that one starts on the transfer thread the moment another ends.
  std::string admissionGroup;
  int admissionGroupLimit = 1;

  // Set or add a header field; a name that is not a token or a value with CR, LF or NUL is
  // refused (false) and the request is left as it was (as `headers` itself does).
  bool setValue(std::string_view name, std::string_view value) { return headers.set(name, value); }
  bool addValue(std::string_view name, std::string_view value) { return headers.add(name, value); }
};

struct HttpResponse {
  std::string url;  // the final URL, after redirects
  int statusCode = 0;
  // The final response's header fields, as received (values trimmed; a field that HttpHeaders
  // cannot hold, a name that is no token or a value with a bare CR or a NUL, is left out).
  HttpHeaders headers;
  // Content-Length of the body as the origin announced it; -1 when it did not.
  std::int64_t expectedContentLength = -1;
  std::string mimeType;  // Content-Type without parameters, in lower case; "" when none
  std::string
      textEncodingName;  // the charset parameter of Content-Type, in lower case; "" when none
  // The class of the address the final response came from (a proxy's, through a proxy).
  AddressClass addressClass = AddressClass::unknown;
  // A download task that succeeded, whose request asked for it and whose file holds only what
  // this transfer wrote (not a transfer that went on from resume data): the 64-bit XXH3 of the
  // file's bytes.
  std::optional<std::uint64_t> bodyFingerprint;

  bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
  std::optional<std::string> value(std::string_view name) const { return headers.value(name); }
};

// The standard reason phrase of an HTTP status code ("OK", "Partial Content", "Not Found", ...);
// for a code without one, the phrase of its class ("Client Error", ...), or "Unknown".
std::string_view reasonPhrase(int statusCode);

// The normalised absolute form of `text` when it is an absolute http or https URL with a host;
// nothing otherwise.
std::optional<std::string> makeUrl(std::string_view text);
// References are resolved against a base by `UriResolver` (uri_resolver.h).

}  // namespace platform
