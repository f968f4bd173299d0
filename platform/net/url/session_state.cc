#include "platform/net/url/session_state.h"

#include <algorithm>
#include <utility>

#include "platform/net/url/transfer_loop.h"

namespace platform {

namespace {

std::chrono::milliseconds seconds(double s) {
  // The negated test catches NaN as well as zero and negatives. Callers read a result of 0 as no
  // time-out; 1.5 gives 1500 ms.
  if (!(s > 0)) return std::chrono::milliseconds(0);
  if (s > 1e9) s = 1e9;
  return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000.0));
}

}  // namespace

UrlSession::State::~State() {
  if (share) curl_share_cleanup(share);
  // The queue may still hold deliveries (the last is a completion or `didBecomeInvalid`), and a
  // queue cannot be stopped from its own thread: it goes to the reaper, which lets go of it once
  // it has run what it holds. This holds for a queue given at creation too, which may have no
  // other holder left: let go of here, on whatever thread let go of the session last, it would
  // stop with those deliveries unrun. A queue whose last holder may go on its own thread (a
  // server's) is let go of there instead, by a last item of its own: no reaper's thread to start.
  if (!queue) return;
  if (Reaper::madeByMakeQueue(queue)) {
    try {
      DispatchQueue* q = queue.get();
      q->async([held = queue] {});
      // The item holds it until it has run (should it have run already, this is the last holder,
      // and the queue has nothing left to run).
      queue.reset();
      return;
    } catch (const std::bad_alloc&) {  // no memory for the item: the reaper's way
    }
  }
  Reaper::releaseWhenDrained(std::move(queue), releaseTicket);
}

std::shared_ptr<UrlSessionDelegate> UrlSession::State::currentDelegate() {
  std::lock_guard<std::mutex> lock(mutex);
  return delegate;
}

void UrlSession::State::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!exited) {
      commands.push_back(std::move(fn));
      // A busy loop takes the command before it waits; one that may be waiting is woken once, and
      // the commands posted after the wake-up share it (as do other sessions' on the same loop).
      if (std::exchange(loopMayWait, false)) loop->wake();
      return;
    }
  }
  fn();
}

void UrlSession::State::wakeLocked() {
  // Once the thread has left, its multi handle is not ours to touch.
  if (!exited) loop->wake();
}

void UrlSession::State::chooseDownloadFolder() {
  partials_.emplace(config.downloadDirectory.empty()
                        ? std::nullopt
                        : std::optional<std::filesystem::path>(config.downloadDirectory));
}

void UrlSession::State::openAhead(UrlSessionTask& task) {
  auto& t = task.impl();
  // A resumed download reopens its kept file on the transfer thread; an address that is none, or
  // an invalid session, ends the task without a file.
  if (t.kind != UrlSessionTask::Kind::download || t.resumeFrom || !t.hostKey || t.createdInvalid)
    return;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (std::exchange(t.aheadTried, true) || t.aheadClosed) return;
  }
  UrlError err;
  auto opened = partials().open(std::nullopt, task.originalRequest().fileMode, err);
  if (!opened) return;  // begin() tries again, and reports what it finds
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.aheadClosed) {
      t.openedAhead = std::move(opened->file);
      return;
    }
  }
  // Begun or ended meanwhile, with a file of its own or none: this one is nobody's.
  opened->file.discard();
}

std::chrono::milliseconds UrlSession::State::idleTimeout(const UrlSessionTask& task) const {
  // The request's own time-out wins when positive: 0 on the request and 60 on the session gives
  // 60000 ms.
  double s = task.originalRequest().timeoutInterval > 0 ? task.originalRequest().timeoutInterval
                                                        : config.timeoutIntervalForRequest;
  return seconds(s);
}

std::chrono::milliseconds UrlSession::State::totalTimeout(const UrlSessionTask& task) const {
  double s = task.originalRequest().totalTimeout > 0 ? task.originalRequest().totalTimeout
                                                     : config.timeoutIntervalForResource;
  return seconds(s);
}

void UrlSession::State::runCommands() {
  std::deque<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lock(mutex);
    loopMayWait = false;
    todo.swap(commands);
  }
  for (auto& fn : todo) fn();
}

bool UrlSession::State::drained() {
  std::lock_guard<std::mutex> lock(mutex);
  if (invalidated && tasks.empty() && active.empty() && waiting.empty() && commands.empty()) {
    // Set under the same lock as the test, so a concurrent post either queues its command before
    // the test and keeps the thread running, or sees `exited` and runs the command itself.
    exited = true;
    return true;
  }
  return false;
}

void UrlSession::State::leave() {
  multi = nullptr;
  std::shared_ptr<UrlSessionDelegate> d;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Moved out, so the session drops its reference and currentDelegate gives null from here on;
    // the queued call holds the delegate until it has run.
    d = std::move(delegate);
  }
  if (d) deliver([d] { d->didBecomeInvalid(std::nullopt); });
}

// Tears everything down without delivering completions. Marking the tasks completed turns later
// begin, cancelTask or complete calls on them into no-ops.
void UrlSession::State::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    invalidated = true;
    exited = true;
    commands.clear();
  }
  for (auto& [easy, task] : active) {
    auto& t = task->impl();
    // libcurl wants the easy handle out of the multi handle before cleanup, and the header list
    // must outlive the easy handle that uses it.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(t.headerList);
    t.easy = nullptr;
    t.headerList = nullptr;
    t.active = false;
    t.completed = true;
  }
  for (auto& task : waiting) task->impl().completed = true;
  active.clear();
  waiting.clear();
  multi = nullptr;
}

int UrlSession::State::pollTimeoutMs() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    loopMayWait = true;
    // Posted since the last batch was taken, without a wake-up: taken at once.
    if (!commands.empty()) return 0;
  }
  if (active.empty()) return 10000;
  auto now = UrlClock::now();
  auto soonest = std::chrono::milliseconds(1000);
  for (auto& [easy, task] : active) {
    auto& t = task->impl();
    if (t.paused()) continue;
    auto idle = idleTimeout(*task);
    if (idle.count() > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(t.lastActivity + idle - now);
      soonest = std::min(soonest, left);
    }
    if (auto total = totalTimeout(*task); total.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          total - (t.activeTime + (now - t.runningSince)));
      soonest = std::min(soonest, left);
    }
  }
  return static_cast<int>(std::max<std::int64_t>(1, soonest.count() + 1));
}

void UrlSession::State::checkTimeouts() {
  auto now = UrlClock::now();
  std::vector<TaskPtr> expired;
  for (auto& [easy, task] : active) {
    auto& t = task->impl();
    if (t.paused()) continue;
    auto idle = idleTimeout(*task);
    auto resource = totalTimeout(*task);
    if (resource.count() > 0 && t.activeTime + (now - t.runningSince) >= resource) {
      t.deadlinePassed = true;
      expired.push_back(task);
    } else if (idle.count() > 0 && now - t.lastActivity >= idle) {
      expired.push_back(task);
    }
  }
  for (auto& task : expired) {
    task->impl().timedOut = true;
    finishTransfer(task, CURLE_OPERATION_TIMEDOUT);
  }
}

bool UrlSession::State::startWaiting() {
  bool startedAny = false;
  for (auto it = waiting.begin(); it != waiting.end();) {
    auto task = *it;
    auto& t = task->impl();
    const UrlRequest& req = task->originalRequest();
    if (t.userSuspended || !admission.hasRoom(*t.hostKey) ||
        !admission.groupHasRoom(req.admissionGroup, req.admissionGroupLimit)) {
      ++it;
      continue;
    }
    it = waiting.erase(it);
    t.waiting = false;
    addToMulti(task);
    startedAny = true;
  }
  return startedAny;
}

void UrlSession::State::begin(const TaskPtr& task) {
  auto& t = task->impl();
  if (t.started || t.completed) return;
  t.started = true;
  if (t.createdInvalid) {
    complete(task, UrlError(UrlErrorCode::cancelled, "the session was invalidated"));
    return;
  }
  if (!t.hostKey) {
    complete(task, UrlError(UrlErrorCode::badURL,
                            "not an http or https URL: " + task->originalRequest().url));
    return;
  }
  if (t.kind == UrlSessionTask::Kind::download) {
    PartialFile ahead;
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.aheadClosed = true;
      ahead = std::move(t.openedAhead);
    }
    if (ahead.isOpen()) {
      t.file = std::move(ahead);
    } else {
      UrlError err;
      auto opened = partials().open(t.resumeFrom, task->originalRequest().fileMode, err);
      if (!opened) {
        complete(task, err);
        return;
      }
      t.file = std::move(opened->file);
      t.fileBase = opened->base;
      t.received = opened->base;
    }
  }
  t.waiting = true;
  waiting.push_back(task);
}

void UrlSession::State::finishTransfer(const TaskPtr& task, CURLcode code) {
  auto& t = task->impl();
  if (t.completed) return;
  if (!t.haveFinalResponse && code == CURLE_OK && t.easy) finalResponse(*task);
  removeFromMulti(t);
  // The gathering buffer goes on the thread that made it.
  if (t.gathered.empty()) std::string().swap(t.gathered);
  if (t.restartPending && !t.timedOut) {
    restartFromBeginning(task);
    return;
  }
  std::optional<UrlError> err;
  const UrlError cannotWrite(UrlErrorCode::cannotCreateFile, "cannot write the file");
  if (t.setupFailed) {
    err = t.setupFailed;
  } else if (!t.refusedAddress.empty() && code != CURLE_OK) {
    err = UrlError(UrlErrorCode::privateNetworkRefused,
                   "the request may reach only public addresses, not " + t.refusedAddress);
  } else if (t.timedOut) {
    err = UrlError(UrlErrorCode::timedOut, t.deadlinePassed
                                               ? "the request took longer than its deadline"
                                               : "no data moved within the time-out");
  } else if (t.resourceFailed) {
    err = UrlError(UrlErrorCode::resourceUnavailable, "out of memory for the transfer");
  } else if (t.tooLong) {
    err = UrlError(UrlErrorCode::dataLengthExceedsMaximum,
                   "the body is longer than " +
                       std::to_string(task->originalRequest().maximumBodyLength) + " bytes");
  } else if (t.writeFailed) {
    err = cannotWrite;
  } else if (code != CURLE_OK) {
    err = urlErrorFromCurl(code);
  }
  complete(task, err);
}

void UrlSession::State::cancelTask(const TaskPtr& task) {
  auto& t = task->impl();
  if (t.completed) return;
  if (t.waiting) {
    // Left in the list, the task would later be started by startWaiting although it is completed.
    waiting.remove(task);
    t.waiting = false;
  }
  removeFromMulti(t);
  t.started = true;
  complete(task, UrlError(UrlErrorCode::cancelled, "cancelled"));
}

void UrlSession::State::suspendTask(const TaskPtr& task) {
  auto& t = task->impl();
  if (t.completed || t.userSuspended) return;
  // For a task still waiting the flag is enough, since startWaiting passes over it. An active one
  // also banks its running time and is paused in libcurl.
  t.userSuspended = true;
  if (t.active) {
    t.activeTime += UrlClock::now() - t.runningSince;
    curl_easy_pause(t.easy, CURLPAUSE_ALL);
  }
}

void UrlSession::State::resumeTask(const TaskPtr& task) {
  auto& t = task->impl();
  if (t.completed) return;
  if (!t.started) {
    begin(task);
    return;
  }
  if (!t.userSuspended) return;
  t.userSuspended = false;
  if (t.active) {
    auto now = UrlClock::now();
    // Both clocks start afresh, so the time spent suspended counts neither as idle nor as running
    // time.
    t.lastActivity = now;
    t.runningSince = now;
    curl_easy_pause(t.easy, t.paused() ? CURLPAUSE_SEND_CONT : CURLPAUSE_CONT);
  }
}

void UrlSession::State::complete(const TaskPtr& task, std::optional<UrlError> err) {
  auto& t = task->impl();
  if (t.completed) return;
  t.completed = true;
  std::optional<HttpResponse> response;
  PartialFile ahead;  // opened for a task that ends before it began: removed here
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.taskState = UrlSessionTaskState::completed;
    t.error = err;
    response = t.response;
    t.aheadClosed = true;
    if (response && !err && t.kind == UrlSessionTask::Kind::download && t.fileBase == 0 &&
        !t.writeFailed && task->originalRequest().fingerprintBody) {
      if (t.fingerprint) {
        response->bodyFingerprint = XXH3_64bits_digest(t.fingerprint.get());
      } else if (t.received == 0) {
        response->bodyFingerprint = XXH3_64bits(nullptr, 0);
      }
    }
    ahead = std::move(t.openedAhead);
  }
  ahead.discard();
  {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
  }
  deliverCompletion(task, err, std::move(response));
}

}  // namespace platform
