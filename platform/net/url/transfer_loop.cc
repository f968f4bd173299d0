#include "platform/net/url/transfer_loop.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/dispatch/reaper.h"
#include "platform/net/url/session_state.h"

namespace platform {

namespace {

thread_local bool tOnTransferThread = false;
// Set as the pool starts to stop (no new loops); a plain flag outlives every object.
constinit std::atomic<bool> gPoolStopping{false};

}  // namespace

TransferLoop::TransferLoop() : multi_(curl_multi_init()) {
  if (!multi_) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  // Transfers to a host that speaks HTTP/2 share its connection as streams (libcurl's default;
  // said here, as the per-host admission counts on it).
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    // A size the system refuses leaves its default.
    pthread_attr_setstacksize(&attr, TransferPool::kStackBytes);
    rc = pthread_create(&thread_, &attr, &TransferLoop::threadMain, this);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    curl_multi_cleanup(multi_);
    throw std::system_error(rc, std::generic_category(), "cannot start a transfer thread");
  }
}

TransferLoop::~TransferLoop() {
  stopping_ = true;
  curl_multi_wakeup(multi_);
  pthread_join(thread_, nullptr);
  curl_multi_cleanup(multi_);
}

void* TransferLoop::threadMain(void* self) {
  pthread_setname_np(pthread_self(), "url-transfer");
  tOnTransferThread = true;
  static_cast<TransferLoop*>(self)->run();
  return nullptr;
}

void TransferLoop::attach(std::shared_ptr<UrlSession::State> st) {
  ++load_;
  // No wake-up of its own: the loop takes the session in with its first command (each one wakes
  // the loop, as does invalidating the session), in the same wake-up.
  std::lock_guard<std::mutex> lock(mutex_);
  joining_.push_back(std::move(st));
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
    // Before the commands are looked at: a wake that comes after this finds them unseen.
    wakePending_ = false;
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
        TransferPool::instance().sessionLeft();
      } else {
        ++it;
      }
    }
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

std::size_t TransferPool::maximumLoops() {
  // Counted once: the cores this process may run on as it first needs a loop (a process pinned
  // to a few cores gains nothing from more threads than those).
  static const std::size_t most = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    long cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cores <= 0) cores = sysconf(_SC_NPROCESSORS_ONLN);
    return std::clamp<std::size_t>(cores > 0 ? static_cast<std::size_t>(cores) : 2, 2,
                                   kMaximumLoops);
  }();
  return most;
}

std::size_t TransferPool::loopCount() {
  TransferPool& pool = instance();
  std::lock_guard<std::mutex> lock(pool.mutex_);
  return pool.loops_.size();
}

TransferLoop& TransferPool::leastLoadedLoop() {
  if (gPoolStopping) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  TransferPool& pool = instance();
  const std::size_t most = maximumLoops();
  std::lock_guard<std::mutex> lock(pool.mutex_);
  TransferLoop* best = nullptr;
  for (auto& l : pool.loops_)
    if (!best || l->load() < best->load()) best = l.get();
  // Every loop busy: one more thread, while there is room and one can start.
  if ((!best || best->load() > 0) && pool.loops_.size() < most &&
      std::chrono::steady_clock::now() >= pool.retryStartAfter_) {
    try {
      pool.loops_.reserve(pool.loops_.size() + 1);
      pool.loops_.push_back(std::make_unique<TransferLoop>());
      best = pool.loops_.back().get();
    } catch (const std::system_error&) {
      if (!best) throw;
      pool.startFailed();  // the loops there are carry the load
    } catch (const std::bad_alloc&) {
      if (!best) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
      pool.startFailed();
    }
  }
  return *best;
}

void TransferPool::startFailed() {
  retryStartAfter_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

bool TransferPool::onTransferThread() {
  return tOnTransferThread;
}

void TransferPool::sessionLeft() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  left_.notify_all();
}

bool TransferPool::waitUntilNoSessions(std::chrono::milliseconds timeout) {
  TransferPool& pool = instance();
  std::unique_lock<std::mutex> lock(pool.mutex_);
  const bool none = pool.left_.wait_for(lock, timeout, [&pool] {
    for (const auto& l : pool.loops_)
      if (l->load() > 0) return false;
    return true;
  });
  lock.unlock();
  // What the sessions let go of as they left (their delivery queues) goes too.
  if (none) Reaper::waitUntilIdle();
  return none;
}

TransferPool::TransferPool() {
  // The delivery queues that the sessions let go of as the loops stop go to the reaper, which
  // therefore closes after the pool.
  Reaper::prepare();
}

TransferPool::~TransferPool() {
  gPoolStopping = true;
  std::vector<std::unique_ptr<TransferLoop>> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops.swap(loops_);
  }
  // Each loop stops its sessions and joins its thread.
  loops.clear();
  // The delivery queues that those sessions let go of are let go of here, while libcurl and what
  // it uses are still there (their own clean-up at exit was set up after this pool was made, so
  // it runs after this): a queue's thread that ends later would leave its TLS library state
  // behind.
  Reaper::waitUntilIdle();
}

}  // namespace platform
