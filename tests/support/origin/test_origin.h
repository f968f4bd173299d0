// A loopback HTTP/1.1 origin for tests and benchmarks.
//
// It listens on 127.0.0.1 (or another local IPv4 address) on a port the system chooses, serves
// files from a root folder and
// bodies registered in memory, answers GET and HEAD, single byte ranges (206, 416) with
// `If-Range`, and every answer closes its connection ("Connection: close"). Files carry an ETag
// and a Last-Modified validator; in-memory bodies carry an ETag.
//
// Per-path rules change what a path answers (status, delay, drop, redirect, required header,
// stall, no range support, throttling). A rule is looked up by the request's path (the target
// without its query): an exact rule first, then the longest prefix rule (a key ending in "*"),
// then the default rule (key "*").
//
// Every request is recorded (method, target, path, headers in arrival order) before it is
// answered, and the origin counts requests in flight (from the end of the request head to the end
// of the answer) and the highest number seen. A head without a protocol version, or with a field
// line that could not be sent on as it is (no token before the colon, a bare CR or LF or a NUL in
// the value), is answered 400 and not recorded, as a strict server refuses it.
//
// Threads: an acceptor thread plus one thread per connection. Every public member may be called
// from any thread; `waitFor` blocks the calling thread only. The destructor stops the origin: it
// closes every open connection (stalls end at once) and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/http/http_headers.h"

namespace testsupport {

struct RecordedRequest {
  std::uint64_t sequence = 0;     // 1 for the first request the origin saw
  std::string method;             // "GET", "HEAD", ...
  std::string target;             // as sent, query included
  std::string path;               // target without its query, percent-encoding kept
  platform::HttpHeaders headers;  // in arrival order, names as sent, values trimmed

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

struct PathRule {
  // Answer this status (with `body`, or "status N" when empty) instead of serving the path.
  int status = 0;
  std::string body;
  // Wait this long after the request head before sending any byte of the answer.
  int delayFirstByteMs = 0;
  // Send the head and this many body bytes, then close the connection (-1: no drop).
  std::int64_t dropAfterBytes = -1;
  // Answer `redirectStatus` with "Location: redirectTo" (a path or an absolute URL).
  std::string redirectTo;
  int redirectStatus = 302;
  // Refuse with 403 unless the request carries this header (name without regard to case) with
  // exactly this value.
  std::string requireHeaderName;
  std::string requireHeaderValue;
  // Stall: stop sending until `release(path)`/`releaseAll()` is called, or for `stallMs` when it
  // is positive. With `stallAfterBytes` -1 nothing is sent at all (not even the head); with N >= 0
  // the head and N body bytes are sent first.
  bool stall = false;
  int stallMs = 0;
  std::int64_t stallAfterBytes = -1;
  // Ignore Range and If-Range: always answer 200 with the whole body, without Accept-Ranges.
  bool noRange = false;
  // Send no Content-Length; the end of the body is the end of the connection.
  bool noContentLength = false;
  // Send the body at about this many bytes per second (0: as fast as possible).
  std::int64_t bytesPerSecond = 0;
  // Give up on a reader that takes nothing for this long: the body's send is abandoned and the
  // connection closed, as a server's send time-out does (0: wait for ever).
  int sendTimeoutMs = 0;
  // Replace the validator the origin would send ("" keeps the origin's own).
  std::string etag;
  // Requests with a Range header: serve the range even when If-Range does not match; answer
  // this status instead (0: serve them); answer a 206 that starts this many bytes later than
  // asked (as a broken cache would).
  bool ignoreIfRange = false;
  int rangeStatus = 0;
  std::int64_t rangeShift = 0;
  // Answer a range request with a 206 of the length asked but from this offset, saying so in its
  // Content-Range (as an origin that serves another part does); -1: from the offset asked.
  std::int64_t rangeAt = -1;
  // The total that a 206's Content-Range names in place of the resource's size (-1: the size).
  std::int64_t rangeClaimedTotal = -1;
  // Extra headers added to every answer of the path.
  platform::HttpHeaders extraHeaders;
};

class TestOrigin {
 public:
  // Serves `root` (may be empty: only in-memory bodies then). Starts listening at once; aborts the
  // test process when no loopback port can be bound.
  explicit TestOrigin(std::filesystem::path root = {});
  // The same on `address`, an IPv4 address of this machine's (or network namespace's).
  TestOrigin(std::filesystem::path root, std::string address);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  std::uint16_t port() const;
  // "http://ADDRESS:PORT" followed by `path` (which should begin with "/").
  std::string url(std::string_view path = "/") const;

  void setRoot(std::filesystem::path root);
  // Serves `body` at `path` (exact path, before any file of the root).
  void addBody(std::string path, std::string body,
               std::string contentType = "application/octet-stream");
  void removeBody(const std::string& path);

  // `key` is an exact path, a prefix ending in "*", or "*" for every path without its own rule.
  void setRule(std::string key, PathRule rule);
  void clearRule(const std::string& key);
  void clearRules();

  // Ends the stalls of every request already received whose path is `path` (exact path) / of
  // every request already received, whether it has reached its stall yet or not. Requests that
  // arrive later stall again under the same rule.
  void release(const std::string& path);
  void releaseAll();

  // Recorded requests, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsFor(std::string_view path) const;
  std::size_t requestCount() const;
  std::size_t requestCount(std::string_view path) const;
  void clearRequests();
  // Called with every request as it is recorded, before it is answered, on the request's
  // connection thread with no lock of the origin held (requests on several connections call it
  // at once). An empty function removes it.
  void setRequestObserver(std::function<void(const RecordedRequest&)> observer);

  // Requests being answered now (a request stops counting just before the last byte of its answer
  // goes out), the highest number at once since start or reset, and the number
  // of answers that have ended (sent completely, dropped or broken).
  int inFlight() const;
  int maxInFlight() const;
  std::size_t finishedCount() const;
  void resetCounters();

  // Waits until `condition` holds or `timeout` passes; true when it held. The condition is checked
  // at every request and answer end and at least every 10 ms, with no lock of the origin held.
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Shorthands: wait for at least `n` recorded requests (of `path`).
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForRequests(std::string_view path, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops listening and closes every connection; called by the destructor.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
