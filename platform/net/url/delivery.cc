// Deliveries to a session's delivery queue: the response and its decision, streamed chunks with
// back-pressure, download progress, and the end of each task.
#include "platform/net/url/session_state.h"

namespace platform {

namespace {

// Takes the chunks waiting for the delegate, on the delivery queue, and lets the transfer go on
// once the delegate has caught up.
void deliverChunks(const std::shared_ptr<UrlSessionDelegate>& d,
                   const std::shared_ptr<UrlSessionDataTask>& dt,
                   const std::weak_ptr<UrlSession::State>& weakState) {
  auto& t = dt->impl();
  std::deque<std::string> chunks;
  {
    std::lock_guard<std::mutex> lock(t.pendingMutex);
    chunks.swap(t.pendingChunks);
    t.pendingScheduled = false;
  }
  std::size_t size = 0;
  for (std::string& chunk : chunks) {
    size += chunk.size();
    if (d) d->didReceiveData(dt, std::move(chunk));
  }
  std::size_t left = (t.undelivered -= size);
  auto st = weakState.lock();
  if (st && t.backpressure.load() && left <= st->config.receiveBufferLimit / 2) {
    st->post([dt] {
      auto& ti = dt->impl();
      if (!ti.backpressure.exchange(false)) return;
      ti.lastActivity = UrlClock::now();
      if (ti.active && !ti.paused()) curl_easy_pause(ti.easy, CURLPAUSE_CONT);
    });
  }
}

// The delegate's decision on a response: the first one counts, from any thread. (A named type,
// not a lambda: the name of a lambda's type would spell the disposition type into the library.)
struct Decision {
  std::weak_ptr<UrlSession::State> state;
  std::weak_ptr<UrlSessionTask> task;
  void operator()(ResponseDisposition how) const {
    auto st = state.lock();
    auto self = task.lock();
    if (!st || !self || self->impl().dispositionGiven.exchange(true)) return;
    st->applyDecision(self, how == ResponseDisposition::allow);
  }
};

}  // namespace

// Pieces are gathered up to this much before they are offered, whatever the pass brings.
constexpr std::size_t kGatherBytes = 256 << 10;

bool UrlSession::State::acceptChunk(UrlSessionTask& task, const char* data, size_t len) {
  auto& t = task.impl();
  // Nothing waits for the delivery queue: a delegate that took the response here takes the
  // bytes here too, with no hand-off; the pieces of one pass are offered together, at its end.
  // What it leaves is delivered as usual, after them.
  // Never more than the session may hold for a delegate that falls behind.
  const std::size_t most = std::min(kGatherBytes, config.receiveBufferLimit);
  if (t.takesDataNow && !t.gathered.empty() && t.gathered.size() + len > most) offerGathered(task);
  if (t.takesDataNow && t.undelivered.load() == 0) {
    const std::int64_t left = t.expected.load() - t.received.load();
    if (t.gathered.empty()) {
      // The whole rest of a body of known length in one piece (a short body is often one):
      // offered as it stands, with no buffer and no copy. Nothing of this pass comes after it.
      if (left == static_cast<std::int64_t>(len)) {
        offer(task, data, len);
        return true;
      }
      gathering.push_back(task.shared_from_this());
      // A short body of known length takes no more than it needs.
      t.gathered.reserve(left >= static_cast<std::int64_t>(len)
                             ? std::min(most, static_cast<std::size_t>(left))
                             : most);
    }
    t.gathered.append(data, len);
    if (t.gathered.size() >= most) offerGathered(task);
    return true;
  }
  std::size_t pending = t.undelivered.load();
  if (pending > 0 && pending + len > config.receiveBufferLimit) {
    t.backpressure = true;
    // Re-check: the delivery queue may have drained in between.
    if (t.undelivered.load() != 0) return false;
    t.backpressure = false;
  }
  queueChunk(task, std::string(data, len));
  return true;
}

std::size_t UrlSession::State::offered(const char* data, std::size_t len) {
  std::size_t taken = 0;
  if (auto d = currentDelegate()) {
    taken = std::min(len, d->takeDataNow(data, len));
    if (taken > 0) delegateTookData = true;
  }
  return taken;
}

void UrlSession::State::offer(UrlSessionTask& task, const char* data, std::size_t len) {
  const std::size_t taken = offered(data, len);
  if (taken < len) queueChunk(task, std::string(data + taken, len - taken));
}

void UrlSession::State::offerGathered(UrlSessionTask& task) {
  auto& t = task.impl();
  if (t.gathered.empty()) return;
  const std::size_t taken = offered(t.gathered.data(), t.gathered.size());
  if (taken == t.gathered.size()) {
    t.gathered.clear();  // the buffer stays for the next pass
    return;
  }
  std::string rest = taken == 0 ? std::move(t.gathered) : t.gathered.substr(taken);
  t.gathered = std::string();
  queueChunk(task, std::move(rest));
}

void UrlSession::State::queueChunk(UrlSessionTask& task, std::string chunk) {
  auto& t = task.impl();
  t.undelivered += chunk.size();
  {
    std::lock_guard<std::mutex> lock(t.pendingMutex);
    t.pendingChunks.push_back(std::move(chunk));
    if (std::exchange(t.pendingScheduled, true)) return;  // the queued delivery takes it
  }
  auto dt = std::static_pointer_cast<UrlSessionDataTask>(task.shared_from_this());
  deliver([d = currentDelegate(), dt, weakState = weak_from_this()] {
    deliverChunks(d, dt, weakState);
  });
}

void UrlSession::State::endTakenData() {
  // Offered in the order they began to gather; each task's bytes stay in order.
  for (std::size_t i = 0; i < gathering.size(); ++i) offerGathered(*gathering[i]);
  gathering.clear();
  if (!std::exchange(delegateTookData, false)) return;
  if (auto d = currentDelegate()) d->takenDataEnds();
}

void UrlSession::State::deliverResponse(UrlSessionTask& task, const HttpResponse& r) {
  auto& t = task.impl();
  auto d = currentDelegate();
  if (!d) return;
  // Taken on this thread: the body follows in the same pass, with no round trip for a decision.
  if (d->takeResponseNow(r)) {
    t.dispositionGiven = true;
    t.takesDataNow = true;
    delegateTookData = true;  // it may hold the head back for the body: takenDataEnds follows
    return;
  }
  t.awaitingDisposition = true;
  auto dt = std::static_pointer_cast<UrlSessionDataTask>(task.shared_from_this());
  Decision decide{weak_from_this(), dt};
  deliver([d, dt, r, decide] { d->didReceiveResponse(dt, r, decide); });
}

void UrlSession::State::applyDecision(const TaskPtr& task, bool allow) {
  post([st = shared_from_this(), task, allow] {
    auto& ti = task->impl();
    if (!allow) {
      st->cancelTask(task);
      return;
    }
    ti.awaitingDisposition = false;
    ti.lastActivity = UrlClock::now();
    if (ti.active && !ti.paused()) curl_easy_pause(ti.easy, CURLPAUSE_CONT);
  });
}

void UrlSession::State::deliverProgress(UrlSessionTask& task) {
  auto& t = task.impl();
  if (t.hasCompletion()) return;
  if (t.progressPending.exchange(true)) return;
  auto d = currentDelegate();
  if (!d) {
    t.progressPending = false;
    return;
  }
  auto dl = std::static_pointer_cast<UrlSessionDownloadTask>(task.shared_from_this());
  deliver([d, dl] { deliverProgressNow(*d, dl); });
}

void UrlSession::State::deliverProgressNow(UrlSessionDelegate& d,
                                           const std::shared_ptr<UrlSessionDownloadTask>& dl) {
  auto& t = dl->impl();
  t.progressPending = false;
  std::int64_t total = t.received.load();
  std::int64_t step = total - t.lastDeliveredTotal;
  if (step == 0) return;
  t.lastDeliveredTotal = total;
  d.didWriteData(dl, step, total, t.expected.load());
}

void UrlSession::State::deliverCompletion(const TaskPtr& task, const std::optional<UrlError>& err,
                                          std::optional<HttpResponse> response) {
  auto& t = task->impl();
  auto d = currentDelegate();
  if (t.kind == UrlSessionTask::Kind::data) {
    auto dt = std::static_pointer_cast<UrlSessionDataTask>(task);
    if (t.dataCompletion) {
      std::string body = err ? std::string() : std::move(t.body);
      std::string().swap(t.body);  // a failed fetch's bytes go now, not with the task
      deliver([done = std::move(t.dataCompletion), body = std::move(body),
               response = std::move(response),
               err]() mutable { done(std::move(body), std::move(response), err); });
    } else if (d) {
      deliver([d, dt, err] { d->didComplete(dt, err); });
    }
    return;
  }
  // Held (and locked) until the completion has had the file and it is removed or kept. Every
  // holder moves into the delivery, so that the file is closed on the delivery queue, not here.
  auto held = std::make_shared<PartialFile>(std::move(t.file));
  std::optional<std::filesystem::path> location;
  if (!err && held->isOpen()) location = held->path();
  // After the completion (or the delegate's didFinishDownloading): what it did not move away
  // goes, unless it is kept as resume data.
  auto cleanup = [held = std::move(held), keep = t.keepFileForResume]() mutable {
    const bool moved = takeDownloadedFileMoved();
    if (!held->isOpen()) return;
    if (keep) {
      keepPartial(std::move(held));
      return;
    }
    if (!moved) {
      std::error_code ec;
      std::filesystem::remove(held->path(), ec);
    }
    held.reset();
  };
  auto dl = std::static_pointer_cast<UrlSessionDownloadTask>(task);
  if (t.downloadCompletion) {
    auto item = [done = std::move(t.downloadCompletion), location = std::move(location),
                 response = std::move(response), err, cleanup = std::move(cleanup)]() mutable {
      done(std::move(location), std::move(response), err);
      cleanup();
    };
    deliver(std::move(item));
  } else if (d) {
    deliver([d, dl, err, location = std::move(location), cleanup = std::move(cleanup)]() mutable {
      deliverProgressNow(*d, dl);
      if (location) d->didFinishDownloading(dl, *location);
      cleanup();
      d->didComplete(dl, err);
    });
  } else {
    deliver(std::move(cleanup));
  }
}

}  // namespace platform
