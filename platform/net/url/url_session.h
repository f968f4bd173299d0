// URL sessions on libcurl's multi interface: data tasks, download tasks, delegates.
//
// Sessions are cheap: every session of the process runs its transfers on one of the process's
// transfer threads (started as sessions run together, up to one per core the process may use, 2 to
// 16; each one libcurl multi handle whose connection pool and DNS cache the sessions on it share;
// each session keeps its own cookies; the threads are joined as the process ends, see
// transfer_loop.h), and delivers every completion handler and delegate callback
// (but takeResponseNow, takeDataNow and takenDataEnds, on the transfer thread) on its delivery
// queue: the `DispatchQueue` given at creation (deliveries go to it straight from the transfer
// thread), or else a `DispatchQueue` of its own. Creation throws std::system_error when not a
// single transfer thread can be started. Deliveries run one at a time, in order for each task
// (response, data chunks or progress, finished download, completion), and never with a lock of the
// session held, so a callback may call any member of the session or its tasks.
//
// Three ways to use it:
//   - whole fetches: `UrlSession::shared()->dataTask(request, completion)`, then `resume()`; the
//     completion gets the whole body, the final response (redirects are followed) and an error;
//   - streaming: a session with a `UrlSessionDelegate` and `dataTask(request)`: the delegate
//     allows or cancels the transfer when the response arrives, then gets the body in chunks in
//     arrival order. The session holds at most `UrlSessionConfiguration::receiveBufferLimit` bytes
//     per task that the delegate has not yet taken; beyond that the transfer pauses until the
//     delegate catches up, so memory stays flat however long the body. A delegate whose own output
//     is slower can `suspend()` the task and `resume()` it when its output has drained;
//   - downloads to a file: `downloadTask(request, completion)` (or the delegate's download
//     callbacks): the body goes to a temporary file in the configuration's download folder; the
//     completion gets its location, which is valid until the completion returns (move or copy it
//     away; what is left is deleted). `suspend()` pauses the transfer, `resume()` continues it,
//     `cancel()` ends it with the `cancelled` error, and `cancelByProducingResumeData` ends it
//     keeping the partial bytes for a later `downloadTaskWithResumeData` (see resume_data.h).
//
// Tasks start suspended: call `resume()` to start them. Non-2xx answers are answers, not errors:
// the task completes without error and the response carries the status.
//
// Lifetime: the session keeps its tasks, its delegate and its threads until it is invalidated
// (`finishTasksAndInvalidate`, `invalidateAndCancel`) and its last task has completed; then the
// delegate gets `didBecomeInvalid` and is released. Dropping the last reference to a session that
// was not invalidated finishes its tasks and invalidates it. The shared session is invalidated
// only by `endShared()`.
//
// Threads: every member of `UrlSession` and of its tasks may be called from any thread, the
// delivery queue included. Delegate methods and completion handlers run on the delivery queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/url/resume_data.h"
#include "platform/net/url/url_error.h"
#include "platform/net/url/url_request.h"

namespace platform {

struct UrlSessionConfiguration {
  // A default session: in-memory cookies kept for the session's life, 60 s request time-out.
  static UrlSessionConfiguration defaultConfiguration();
  // An ephemeral session: nothing stored, no cookies kept, loads always ignore caches.
  static UrlSessionConfiguration ephemeral();
  // A background session for downloads, named by `identifier`: at most 3 connections per host.
  static UrlSessionConfiguration background(std::string identifier);

  std::string identifier;  // "" except for background sessions
  bool ephemeralStorage = false;
  bool httpShouldSetCookies = true;  // keep cookies in memory and send them back
  CachePolicy requestCachePolicy = CachePolicy::useProtocolCachePolicy;
  // Seconds without a byte moving before a task fails with `timedOut` (a request's own
  // `timeoutInterval`, when set, takes its place).
  double timeoutIntervalForRequest = 60;
  // Seconds a task may take from start to end, suspended time not counted.
  double timeoutIntervalForResource = 7 * 24 * 3600;
  // Transfers running at once to one scheme, host and port; more wait their turn (their time-outs
  // start when they do).
  int httpMaximumConnectionsPerHost = 6;
  HttpHeaders httpAdditionalHeaders;  // added to every request that does not set them itself
  int maximumRedirects = 16;
  // Where download tasks put their temporary and partial files ("" = a folder in the system's
  // temporary folder, created when needed).
  std::filesystem::path downloadDirectory;
  // Bytes of a streaming data task held for a delegate that has not taken them yet.
  std::size_t receiveBufferLimit = 1 << 20;
};

enum class UrlSessionTaskState { running, suspended, canceling, completed };
enum class ResponseDisposition { allow, cancel };

class UrlSession;
class UrlSessionDataTask;
class UrlSessionDownloadTask;

class UrlSessionTask : public std::enable_shared_from_this<UrlSessionTask> {
 public:
  virtual ~UrlSessionTask();
  UrlSessionTask(const UrlSessionTask&) = delete;
  UrlSessionTask& operator=(const UrlSessionTask&) = delete;

  // Unique within its session, counting from 1 in creation order.
  std::uint64_t taskIdentifier() const { return identifier_; }
  // The request as it is sent (its header fields can all be sent as they are: HttpHeaders
  // holds no other).
  const UrlRequest& originalRequest() const { return request_; }
  std::weak_ptr<UrlSession> session() const { return session_; }

  UrlSessionTaskState state() const;
  // The final response once it is known.
  std::optional<HttpResponse> response() const;
  // The error the task completed with, once completed.
  std::optional<UrlError> error() const;
  // Body bytes received so far (a resumed download counts the bytes it resumed from); the size
  // expected in all, -1 while unknown.
  std::int64_t countOfBytesReceived() const;
  std::int64_t countOfBytesExpectedToReceive() const;

  // Starts the task, or continues a suspended one.
  void resume();
  // Pauses the transfer (the connection stays open; nothing is read or written). Time-outs do
  // not run while suspended.
  void suspend();
  // Ends the task; it completes with the `cancelled` error unless it had already completed.
  void cancel();

  std::string description() const;  // "Task <id> GET url", for people

  struct Impl;  // the session's side of the task
  Impl& impl() const { return *impl_; }
  enum class Kind { data, download };
  bool isDownloadTask() const { return kind_ == Kind::download; }

 protected:
  UrlSessionTask(Kind kind, std::uint64_t id, UrlRequest request, std::weak_ptr<UrlSession> s);

 private:
  Kind kind_;
  std::uint64_t identifier_;
  UrlRequest request_;
  std::weak_ptr<UrlSession> session_;
  std::unique_ptr<Impl> impl_;
};

class UrlSessionDataTask final : public UrlSessionTask {
 public:
  UrlSessionDataTask(std::uint64_t id, UrlRequest request, std::weak_ptr<UrlSession> s)
      : UrlSessionTask(Kind::data, id, std::move(request), std::move(s)) {}
};

class UrlSessionDownloadTask final : public UrlSessionTask {
 public:
  UrlSessionDownloadTask(std::uint64_t id, UrlRequest request, std::weak_ptr<UrlSession> s)
      : UrlSessionTask(Kind::download, id, std::move(request), std::move(s)) {}

  // Cancels the task keeping its partial bytes; `completion` (on the delivery queue, before the
  // task's own completion with `cancelled`) gets the encoded resume data, or nothing when the
  // task had already completed or cannot be resumed (a method other than GET).
  void cancelByProducingResumeData(std::function<void(std::optional<std::string>)> completion);
};

// Callbacks of a session's tasks, all on the delivery queue. Tasks made with a completion handler
// report through it instead (the delegate then hears only `didBecomeInvalid`).
class UrlSessionDelegate {
 public:
  virtual ~UrlSessionDelegate() = default;

  // Data tasks: the final response (after redirects). Call `decide` once, now or later from any
  // thread; no body is delivered before it says `allow`, and `cancel` cancels the task.
  virtual void didReceiveResponse(const std::shared_ptr<UrlSessionDataTask>& task,
                                  const HttpResponse& response,
                                  std::function<void(ResponseDisposition)> decide) {
    (void)task;
    (void)response;
    decide(ResponseDisposition::allow);
  }
  // Data tasks: the next chunk of the body, in arrival order; never empty. The delegate owns it.
  virtual void didReceiveData(const std::shared_ptr<UrlSessionDataTask>& task, std::string data) {
    (void)task;
    (void)data;
  }

  // Data tasks without a completion handler, on a transfer thread: may take the final response
  // at once and allow its body (true), in place of didReceiveResponse, which is then not
  // delivered; false (the default) has it delivered. It must neither block nor call the session.
  virtual bool takeResponseNow(const HttpResponse& response) {
    (void)response;
    return false;
  }
  // Data tasks whose response takeResponseNow took, on a transfer thread: offers the next bytes
  // of the body before they are delivered, when every chunk before them has been delivered
  // already; the bytes of one pass over the transfers come in one offer (of up to 256 KiB). The
  // delegate returns how many of the first bytes it took at once (the rest comes by
  // didReceiveData, in order); it must neither block nor call the session. The default takes
  // none. For a delegate that hands bytes on to a socket as they come.
  virtual std::size_t takeDataNow(const char* data, std::size_t length) {
    (void)data;
    (void)length;
    return 0;
  }
  // On the transfer thread, after takeResponseNow took the response or takeDataNow took bytes: the
  // pieces that arrived together have all been offered (a delegate may hold the head and small
  // pieces back until then).
  virtual void takenDataEnds() {}

  // Download tasks: progress. `totalBytesExpectedToWrite` is -1 when the size is unknown. Calls
  // may be merged when the delegate is slower than the transfer; the last one before
  // `didFinishDownloading` always carries the final counts.
  virtual void didWriteData(const std::shared_ptr<UrlSessionDownloadTask>& task,
                            std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                            std::int64_t totalBytesExpectedToWrite) {
    (void)task;
    (void)bytesWritten;
    (void)totalBytesWritten;
    (void)totalBytesExpectedToWrite;
  }
  // Download tasks from resume data: the transfer continues at `fileOffset` (0 when it started
  // again from the beginning).
  virtual void didResumeAtOffset(const std::shared_ptr<UrlSessionDownloadTask>& task,
                                 std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
    (void)task;
    (void)fileOffset;
    (void)expectedTotalBytes;
  }
  // Download tasks: the whole body is at `location`, valid until this returns (move or copy it).
  // Called only for transfers that ended without error, whatever their status.
  virtual void didFinishDownloading(const std::shared_ptr<UrlSessionDownloadTask>& task,
                                    const std::filesystem::path& location) {
    (void)task;
    (void)location;
  }

  // Every task, last: nothing on success, else the error (`cancelled` after `cancel`).
  virtual void didComplete(const std::shared_ptr<UrlSessionTask>& task,
                           const std::optional<UrlError>& error) {
    (void)task;
    (void)error;
  }

  // The session was invalidated and its last task has completed.
  virtual void didBecomeInvalid(const std::optional<UrlError>& error) { (void)error; }
};

class UrlSession : public std::enable_shared_from_this<UrlSession> {
 public:
  using DataCompletion =
      std::function<void(std::string body, std::optional<HttpResponse>, std::optional<UrlError>)>;
  using DownloadCompletion =
      std::function<void(std::optional<std::filesystem::path> location, std::optional<HttpResponse>,
                         std::optional<UrlError>)>;
  using TaskList = std::vector<std::shared_ptr<UrlSessionTask>>;

  // The process-wide session: default configuration, no delegate, its own delivery queue. Made on
  // first use, and again after `endShared()`.
  static std::shared_ptr<UrlSession> shared();
  // Ends the shared session, at the teardown of what used it: its tasks are cancelled, and this
  // waits (a few seconds at most) until its last delivery has run and its delivery queue's thread
  // has been joined. Not on the shared session's delivery queue or a transfer thread.
  static void endShared();
  // Waits (at most `timeout`) until every session of the process has become invalid and ended:
  // left its transfer thread, and its delivery queue let go of (joined where that was the last
  // holder). For a teardown that has invalidated its sessions; false when `timeout` passed first.
  // Not on a delivery queue or a transfer thread.
  static bool waitForEndedSessions(std::chrono::milliseconds timeout);

  // A session with `configuration`, reporting to `delegate` (may be null) on `delegateQueue` (null:
  // a serial queue of its own).
  static std::shared_ptr<UrlSession> create(UrlSessionConfiguration configuration,
                                            std::shared_ptr<UrlSessionDelegate> delegate = nullptr,
                                            std::shared_ptr<DispatchQueue> delegateQueue = nullptr);

  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  const UrlSessionConfiguration& configuration() const;
  std::shared_ptr<UrlSessionDelegate> delegate() const;

  // Data tasks: with a completion handler (whole body), or reporting to the delegate.
  std::shared_ptr<UrlSessionDataTask> dataTask(UrlRequest request, DataCompletion completion);
  std::shared_ptr<UrlSessionDataTask> dataTask(UrlRequest request);

  // Download tasks: with a completion handler, or reporting to the delegate.
  std::shared_ptr<UrlSessionDownloadTask> downloadTask(UrlRequest request,
                                                       DownloadCompletion completion);
  std::shared_ptr<UrlSessionDownloadTask> downloadTask(UrlRequest request);
  // A download task that continues from resume data; null when the data does not decode.
  std::shared_ptr<UrlSessionDownloadTask> downloadTaskWithResumeData(std::string_view resumeData,
                                                                     DownloadCompletion completion);
  std::shared_ptr<UrlSessionDownloadTask> downloadTaskWithResumeData(std::string_view resumeData);

  // Every task that has not completed yet, in creation order, delivered on the delivery queue.
  void getAllTasks(std::function<void(TaskList)> completion);

  // No new tasks (they complete at once with `cancelled`); existing ones run to their end, then the
  // session becomes invalid.
  void finishTasksAndInvalidate();
  // As above, and every task is cancelled.
  void invalidateAndCancel();
  bool isInvalidated() const;

  struct State;  // the transfer thread's side

 private:
  UrlSession() = default;
  std::shared_ptr<State> state_;
};

}  // namespace platform
