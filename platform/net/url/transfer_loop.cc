#include "platform/net/url/transfer_loop.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "platform/net/url/session_state.h"

namespace platform {

namespace {

thread_local bool tOnTransferThread = false;
// Set as the pool starts to stop (no new loops), and once it has let go of every queue; plain
// flags outlive every object.
constinit std::atomic<bool> gPoolStopping{false};
constinit std::atomic<bool> gPoolGone{false};

// Keeps `queue` to the process's end: a queue cannot stop itself from its own thread.
void keepToTheEnd(std::shared_ptr<DispatchQueue>& queue) noexcept {
  try {
    new std::shared_ptr<DispatchQueue>(std::move(queue));
  } catch (...) {
    // No memory left: the queue is dropped with its holder after all.
  }
}

}  // namespace

TransferLoop::TransferLoop() : multi_(curl_multi_init()) {
  if (!multi_) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "url-transfer");
      tOnTransferThread = true;
      run();
    });
  } catch (...) {
    curl_multi_cleanup(multi_);
    throw;
  }
}

TransferLoop::~TransferLoop() {
  stopping_ = true;
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  curl_multi_cleanup(multi_);
}

void TransferLoop::attach(std::shared_ptr<UrlSession::State> st) {
  ++load_;
  std::lock_guard<std::mutex> lock(mutex_);
  joining_.push_back(std::move(st));
  curl_multi_wakeup(multi_);
}

void TransferLoop::run() {
  std::vector<std::shared_ptr<UrlSession::State>> sessions;
  while (!stopping_) {
    try {
      runWith(sessions);
    } catch (const std::bad_alloc&) {
      // Out of memory in the middle of a pass: what it was doing is lost, the loop goes on.
    } catch (const std::system_error&) {
    }
  }
  stopSessions(sessions);
}

void TransferLoop::stopSessions(std::vector<std::shared_ptr<UrlSession::State>>& sessions) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& st : joining_) sessions.push_back(std::move(st));
    joining_.clear();
  }
  for (auto& st : sessions) st->abandon();
  sessions.clear();
}

void TransferLoop::runWith(std::vector<std::shared_ptr<UrlSession::State>>& sessions) {
  while (!stopping_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions.reserve(sessions.size() + joining_.size());  // may throw: then nothing moved
      for (auto& st : joining_) sessions.push_back(std::move(st));
      joining_.clear();
    }
    for (auto& st : sessions) {
      st->runCommands();
      st->startWaiting();
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    // Before any transfer's end is delivered: the bytes taken on this thread go out first.
    for (auto& st : sessions) st->endTakenData();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* task = reinterpret_cast<UrlSessionTask*>(priv);
      auto st = task ? task->impl().state.lock() : nullptr;
      if (!st) continue;
      auto it = st->active.find(msg->easy_handle);
      if (it == st->active.end()) continue;
      auto owned = it->second;
      st->finishTransfer(owned, msg->data.result);
    }
    // Slots freed by the transfers that just ended go to waiting tasks at once, not after the
    // next wake-up.
    bool again = false;
    for (auto& st : sessions) {
      st->checkTimeouts();
      again = st->startWaiting() || again;
    }
    if (again) continue;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if ((*it)->drained()) {
        (*it)->leave();
        it = sessions.erase(it);
        --load_;
      } else {
        ++it;
      }
    }
    TransferPool::instance().dropDrainedQueues();
    int timeout = 10000;
    for (auto& st : sessions) timeout = std::min(timeout, st->pollTimeoutMs());
    curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------

TransferPool& TransferPool::instance() {
  static TransferPool pool;
  return pool;
}

TransferLoop& TransferPool::leastLoadedLoop() {
  if (gPoolStopping) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  TransferPool& pool = instance();
  std::lock_guard<std::mutex> lock(pool.mutex_);
  // Counted once: the count reads a system file.
  static const std::size_t wanted =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  while (pool.loops_.size() < wanted) {
    try {
      pool.loops_.push_back(std::make_unique<TransferLoop>());
      std::lock_guard<std::mutex> wakerLock(pool.waker_->mutex);
      pool.waker_->loop = pool.loops_.front().get();
    } catch (const std::system_error&) {
      if (pool.loops_.empty()) throw;
      break;  // fewer threads than wanted: the ones there are carry the load
    }
  }
  TransferLoop* best = pool.loops_.front().get();
  for (auto& l : pool.loops_)
    if (l->load() < best->load()) best = l.get();
  return *best;
}

bool TransferPool::onTransferThread() {
  return tOnTransferThread;
}

void TransferPool::releaseWhenDrained(std::shared_ptr<DispatchQueue> queue,
                                      ReleaseTicket& ticket) noexcept {
  if (!queue || ticket.empty()) return;
  if (gPoolGone) {
    // The pool has stopped (the process is ending): a queue is let go here, unless this is its
    // own thread.
    if (queue->isCurrent()) keepToTheEnd(queue);
    return;
  }
  TransferPool& pool = instance();
  auto drained = ticket.front().drained;
  std::weak_ptr<Waker> waker = pool.waker_;
  try {
    queue->async([drained, waker] {
      drained->store(true);
      if (auto w = waker.lock()) w->wake();
    });
  } catch (...) {
    drained->store(true);  // no memory to ask it: dropped with the next pass all the same
  }
  ticket.front().queue = std::move(queue);
  {
    std::lock_guard<std::mutex> lock(pool.mutex_);
    if (!gPoolGone) {
      pool.released_.splice(pool.released_.end(), ticket);
      return;
    }
  }
  auto& late = ticket.front().queue;  // the pool stopped in between
  if (late->isCurrent()) keepToTheEnd(late);
  late.reset();
}

void TransferPool::dropDrainedQueues() {
  std::list<Released> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = released_.begin(); it != released_.end();) {
      auto next = std::next(it);
      if (it->drained->load()) drop.splice(drop.end(), released_, it);
      it = next;
    }
  }
  // Each has run its last work: a queue whose last holder this is stops at once.
}

TransferPool::~TransferPool() {
  gPoolStopping = true;
  {
    std::lock_guard<std::mutex> lock(waker_->mutex);
    waker_->loop = nullptr;
  }
  std::vector<std::unique_ptr<TransferLoop>> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops.swap(loops_);
  }
  // Each loop stops its sessions and joins its thread; the queues that its sessions let go of
  // still come here, and are let go below, on this thread.
  loops.clear();
  std::list<Released> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gPoolGone = true;
    released.swap(released_);
  }
  for (auto& r : released)
    if (r.queue->isCurrent()) keepToTheEnd(r.queue);
}

}  // namespace platform
