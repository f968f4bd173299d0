// The session's side of the URL layer: the state of each task (`UrlSessionTask::Impl`) and of each
// session (`UrlSession::State`), shared by the files that implement them:
//   session_state.cc   starting, suspending, cancelling, time-outs, ending and completing tasks
//   easy_transfer.cc   a task's libcurl transfer: options, callbacks, the final response
//   delivery.cc        deliveries to the delivery queue: responses, chunks with back-pressure,
//                      progress, completions
//   resume.cc          resume data, and answers to a resumed download's range request
//   transfer_loop.cc   the transfer threads that run the sessions
//
// Threads: fields marked (loop) belong to the session's transfer thread (once that thread has
// left the session, to the callers whose commands then run at once); (mutex) are under the
// named mutex; (delivery) belong to the delivery queue; atomics may be touched anywhere. Members
// marked "on the loop" run on the transfer thread; the others say where they run.
#pragma once

#include <curl/curl.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/reaper.h"
#include "platform/net/url/host_admission.h"
#include "platform/net/url/partial_files.h"
#include "platform/net/url/response_reader.h"
#include "platform/net/url/transfer_loop.h"
#include "platform/net/url/url_session.h"

namespace platform {

using UrlClock = std::chrono::steady_clock;

struct UrlSessionTask::Impl {
  Kind kind = UrlSessionTask::Kind::data;
  std::weak_ptr<UrlSession::State> state;

  mutable std::mutex mutex;
  UrlSessionTaskState taskState = UrlSessionTaskState::suspended;  // (mutex)
  std::optional<HttpResponse> response;                            // (mutex)
  std::optional<UrlError> error;                                   // (mutex)
  // A new download's file, opened by the thread that first resumed the task so that the transfer
  // thread need not, until begin() takes it (mutex). Once begin() or complete() has run
  // (`aheadClosed`), a file opened late is removed by the thread that opened it.
  PartialFile openedAhead;   // (mutex)
  bool aheadTried = false;   // (mutex)
  bool aheadClosed = false;  // (mutex)
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> expected{-1};

  // Set when the task is made, before it is shared.
  UrlSession::DataCompletion dataCompletion;
  UrlSession::DownloadCompletion downloadCompletion;
  bool hasCompletion() const { return dataCompletion || downloadCompletion; }
  std::optional<ResumeData> resumeFrom;
  bool createdInvalid = false;  // made after the session was invalidated
  // The host the task counts against, from the one parse of its address on the thread that made
  // it; none when the address is not an http or https URL (the task then fails with badURL).
  std::optional<std::string> hostKey;

  // (loop)
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool started = false;
  bool active = false;   // in the multi handle
  bool waiting = false;  // waiting for a connection slot
  // While active: the request's admission group, counted in `admission` (the task's own request).
  const std::string* admissionGroup = nullptr;
  bool completed = false;
  ResponseReader reader;
  bool haveFinalResponse = false;
  std::string body;                     // completion-handler data tasks
  bool tooLong = false;                 // the body is longer than the request's maximumBodyLength
  bool resourceFailed = false;          // a callback ran out of memory
  std::optional<UrlError> setupFailed;  // the transfer could not be set up as asked
  PartialFile file;                     // download tasks
  // The body's fingerprint as it is written, for a request that asks for it (fingerprintBody):
  // started at the first byte that a file holding nothing else is given, dropped when the file
  // starts again.
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> fingerprint{nullptr,
                                                                              &XXH3_freeState};
  std::int64_t fileBase = 0;  // bytes in the file before this transfer's body
  bool writeFailed = false;
  bool userSuspended = false;
  bool awaitingDisposition = false;
  std::atomic<bool> backpressure{false};
  bool timedOut = false;
  bool deadlinePassed = false;  // the request's totalTimeout, or the resource time-out
  // The request's AddressPolicy: a connection of it has reached a public address; the address of
  // a connection that was refused ("" while none was).
  bool reachedPublic = false;
  std::string refusedAddress;
  UrlClock::time_point lastActivity{};
  UrlClock::time_point runningSince{};
  UrlClock::duration activeTime{};
  bool keepFileForResume = false;
  // A resumed download whose origin answered the range request with something other than the
  // rest of the body or the whole body (416, 412, a 206 at another offset): the answer is
  // dropped and the request is made again from the beginning, once.
  bool restartPending = false;
  bool restarted = false;
  // The delegate took the response on the transfer thread: it takes the body there too, a pass's
  // pieces gathered in `gathered` and offered at once (libcurl hands a read over in pieces of at
  // most 16 KiB; each offered alone would be a write of its own).
  bool takesDataNow = false;
  std::string gathered;

  // Shared with the delivery queue.
  std::atomic<std::size_t> undelivered{0};
  // Streamed body chunks that the delivery queue has not taken yet. Chunks that arrive while a
  // delivery is queued join it, so a delegate that falls behind costs no extra hand-offs.
  std::mutex pendingMutex;
  std::deque<std::string> pendingChunks;  // (pendingMutex)
  bool pendingScheduled = false;          // (pendingMutex) a delivery will take pendingChunks

  std::atomic<bool> progressPending{false};
  std::int64_t lastDeliveredTotal = 0;  // (delivery)
  std::atomic<bool> dispositionGiven{false};

  // Set by suspend() at once, before the transfer thread takes the command: a transfer that reads
  // many pieces in one go stops taking body bytes at the next piece.
  std::atomic<bool> suspendRequested{false};

  bool paused() const {
    return userSuspended || awaitingDisposition || backpressure.load() || suspendRequested.load();
  }
};

struct UrlSession::State : std::enable_shared_from_this<UrlSession::State> {
  using TaskPtr = std::shared_ptr<UrlSessionTask>;

  UrlSessionConfiguration config;
  // The delivery queue: the one given at creation, or one of the session's own.
  std::shared_ptr<DispatchQueue> queue;
  // Taken ahead: the session lets go of its queue without needing memory.
  Reaper::Ticket releaseTicket = Reaper::ticket();

  std::mutex mutex;
  std::shared_ptr<UrlSessionDelegate> delegate;  // (mutex) until invalid
  std::deque<std::function<void()>> commands;    // (mutex)
  std::vector<TaskPtr> tasks;                    // (mutex) not yet completed
  bool invalidated = false;                      // (mutex)
  bool exited = false;                           // (mutex) the transfer thread has left it
  // (mutex) The transfer thread may be waiting (or about to wait) for a wake-up: set as it asks
  // for its wait's time-out, cleared as it takes the commands. While clear, it takes the commands
  // posted before it waits again, so they need no wake-up.
  bool loopMayWait = true;
  std::atomic<std::uint64_t> nextIdentifier{1};

  // (loop)
  CURLM* multi = nullptr;
  TransferLoop* loop = nullptr;  // the loop it joined (set with `multi`)
  CURLSH* share = nullptr;
  std::map<CURL*, TaskPtr> active;
  std::list<TaskPtr> waiting;
  HostAdmission admission{6};
  bool delegateTookData = false;   // since the last takenDataEnds()
  std::vector<TaskPtr> gathering;  // tasks whose `gathered` holds bytes of this pass

 private:
  std::optional<PartialFolder> partials_;

 public:
  // Any thread. The delivery queue goes when everything posted to it has run.
  ~State();

  // Any thread: runs `fn` on the delivery queue.
  void deliver(std::function<void()> fn) { queue->async(std::move(fn)); }
  std::shared_ptr<UrlSessionDelegate> currentDelegate();
  // Any thread: runs `fn` on the transfer thread; once that thread has left the session, on the
  // caller's thread.
  void post(std::function<void()> fn);
  // Wakes the transfer thread; the caller holds `mutex`.
  void wakeLocked();
  // Any thread, once: joins the transfer loop with the fewest sessions. Throws std::system_error
  // when not a single transfer thread can be started.
  void attach();
  // Where download tasks keep their partial files: set once at creation, before any transfer
  // (what killed processes left in the folder goes then, the first time the process uses it).
  const PartialFolder& partials() const { return *partials_; }
  void chooseDownloadFolder();
  // Any thread, as a task is resumed (before its command is posted): opens the file of a new
  // download there, once, for begin() to take.
  void openAhead(UrlSessionTask& task);
  std::chrono::milliseconds idleTimeout(const UrlSessionTask& task) const;
  // The most a task's transfer may take from start to end (0: no limit).
  std::chrono::milliseconds totalTimeout(const UrlSessionTask& task) const;

  // ---- on the loop (session_state.cc) ----
  void runCommands();
  // True, once, when the session is invalid and has nothing left to do: it then leaves its loop.
  bool drained();
  void leave();
  // The loop stops (the process ends): every transfer is dropped, nothing more is delivered.
  void abandon();
  // Right before the loop waits: how long it may wait (0 when a command came in meanwhile). From
  // then until the next runCommands(), a posted command wakes the loop.
  int pollTimeoutMs();
  void checkTimeouts();
  // Starts the waiting tasks that have a connection slot; true when it started any.
  bool startWaiting();
  void begin(const TaskPtr& task);
  void finishTransfer(const TaskPtr& task, CURLcode code);
  void cancelTask(const TaskPtr& task);
  void suspendTask(const TaskPtr& task);
  void resumeTask(const TaskPtr& task);
  // Ends a task, once: records its end and delivers it.
  void complete(const TaskPtr& task, std::optional<UrlError> err);

  // ---- on the loop (easy_transfer.cc) ----
  void addToMulti(const TaskPtr& task);
  void removeFromMulti(UrlSessionTask::Impl& t);
  void finalResponse(UrlSessionTask& task);
  static size_t readHeader(char* data, size_t size, size_t n, void* ud);
  static size_t readBody(char* data, size_t size, size_t n, void* ud);

  // ---- on the loop (address_checks.cc): the checks of a request's AddressPolicy ----
  // Before a connection is made: refuses (no socket) an address the policy forbids.
  static curl_socket_t openSocket(void* ud, curlsocktype purpose, curl_sockaddr* address);
  // Before each request goes out on its connection (a new or a reused one): the address actually
  // connected.
  static int checkConnection(void* ud, char* primaryIp, char* localIp, int primaryPort,
                             int localPort);

  // ---- on the loop (delivery.cc) ----
  // A streamed chunk: false when the delegate holds too much already (the transfer pauses).
  bool acceptChunk(UrlSessionTask& task, const char* data, size_t len);
  // Offers what a task gathered to its delegate; the rest is delivered.
  void offerGathered(UrlSessionTask& task);
  // Offers bytes to the delegate as they stand; the rest is delivered.
  void offer(UrlSessionTask& task, const char* data, std::size_t len);
  // How much of the bytes the delegate took.
  std::size_t offered(const char* data, std::size_t len);
  // Queues bytes for the delivery queue, after every chunk queued before them.
  void queueChunk(UrlSessionTask& task, std::string chunk);
  // After a pass of the transfers: offers what the tasks gathered, then tells a delegate that
  // took bytes that they have ended.
  void endTakenData();
  void deliverResponse(UrlSessionTask& task, const HttpResponse& r);
  // Any thread: the delegate's decision on the response, carried out on the loop.
  void applyDecision(const TaskPtr& task, bool allow);
  void deliverProgress(UrlSessionTask& task);
  // On the delivery queue.
  static void deliverProgressNow(UrlSessionDelegate& d,
                                 const std::shared_ptr<UrlSessionDownloadTask>& dl);
  void deliverCompletion(const TaskPtr& task, const std::optional<UrlError>& err,
                         std::optional<HttpResponse> response);

  // ---- on the loop (resume.cc) ----
  // Takes a resumed download's answer; false when it is dropped and asked for again.
  bool takeResumeAnswer(UrlSessionTask& task, const HttpResponse& r, std::int64_t& expected);
  // Asks again for the whole body of a resumed download, without Range.
  void restartFromBeginning(const TaskPtr& task);
  void produceResumeData(const TaskPtr& task,
                         std::function<void(std::optional<std::string>)> completion);
};

}  // namespace platform
