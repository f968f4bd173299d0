#include "platform/dispatch/reaper.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

class ReaperCore {
 public:
  // Never destroyed: a queue may still be handed over while the process ends, after
  // `close()`.
  static ReaperCore& instance() {
    static ReaperCore* core = new ReaperCore();
    static Closer closer;
    return *core;
  }

  // `ticket` holds one filled entry.
  void handOver(Reaper::Ticket& ticket) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!closed_) {
        pending_.splice(pending_.end(), ticket);
        wake_.notify_all();
        if (running_) return;
      }
    }
    if (!ticket.empty()) {
      letGoAtOnce(ticket);  // closed
      return;
    }
    start();
  }

  // Wakes the reaper's thread to look at the entries' flags.
  void wake() noexcept {
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

  void waitUntilIdle() {
    for (;;) {
      start();
      std::unique_lock<std::mutex> lock(mutex_);
      if (closed_ || (!running_ && pending_.empty())) return;
      if (!running_) {
        // No thread could be started: the work is done here.
        running_ = true;
        lock.unlock();
        run();
        continue;
      }
      idle_.wait(lock);
    }
  }

  void close() noexcept {
    std::thread last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      last = std::move(thread_);
    }
    wake_.notify_all();
    if (last.joinable()) last.join();
    Reaper::Ticket left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left.splice(left.end(), pending_);
    }
    letGoAtOnce(left);
  }

 private:
  struct Closer {
    ~Closer() { ReaperCore::instance().close(); }
  };

  ReaperCore() = default;

  // Starts the reaper's thread when there is work and none runs; an ended thread is joined
  // first (it has let go of the lock for good, so the join only waits for its return).
  void start() noexcept {
    for (;;) {
      std::thread ended;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ || closed_ || pending_.empty()) return;
        if (!thread_.joinable()) {
          try {
            thread_ = std::thread([this] {
              pthread_setname_np(pthread_self(), "reaper");
              run();
            });
            running_ = true;
          } catch (...) {
            // No thread to spare: what is pending waits for the next hand-over.
          }
          return;
        }
        ended = std::move(thread_);
      }
      ended.join();
    }
  }

  // With running_ set.
  void run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Reaper::Ticket batch;
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (it->ready->load()) batch.splice(batch.end(), pending_, it);
        it = next;
      }
      if (!batch.empty()) {
        lock.unlock();
        for (auto& e : batch) letGo(e);
        batch.clear();
        lock.lock();
        continue;
      }
      if (pending_.empty() || closed_) break;
      wake_.wait(lock);
    }
    running_ = false;
    idle_.notify_all();
  }

  static void letGo(Reaper::Entry& e) noexcept {
    e.shared.reset();
    e.owned.reset();
    if (e.then) e.then();
  }

  // After close: each is let go of here, unless this is its own thread, which cannot; such an
  // entry is kept to the end of the process.
  void letGoAtOnce(Reaper::Ticket& entries) noexcept {
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      const bool own =
          (it->shared && it->shared->isCurrent()) || (it->owned && it->owned->isCurrent());
      if (own) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.splice(kept_.end(), entries, it);
      } else {
        letGo(*it);
      }
      it = next;
    }
    entries.clear();
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // an entry became ready, or the reaper closes
  std::condition_variable idle_;  // the reaper's thread has finished
  Reaper::Ticket pending_;        // (mutex_)
  Reaper::Ticket kept_;           // (mutex_) to the end of the process
  std::thread thread_;            // (mutex_)
  bool running_ = false;          // (mutex_)
  bool closed_ = false;           // (mutex_)
};

}  // namespace

Reaper::Ticket Reaper::ticket() {
  Ticket t(1);
  t.front().ready = std::make_shared<std::atomic<bool>>(false);
  return t;
}

void Reaper::destroy(std::unique_ptr<DispatchQueue> queue, Ticket& ticket,
                     std::function<void()> then) noexcept {
  if (!queue || ticket.empty()) return;
  ticket.front().owned = std::move(queue);
  ticket.front().then = std::move(then);
  ticket.front().ready->store(true);
  ReaperCore::instance().handOver(ticket);
}

void Reaper::releaseWhenDrained(std::shared_ptr<DispatchQueue> queue, Ticket& ticket) noexcept {
  if (!queue || ticket.empty()) return;
  std::shared_ptr<std::atomic<bool>> ready = ticket.front().ready;
  try {
    queue->async([ready] {
      ready->store(true);
      ReaperCore::instance().wake();
    });
  } catch (...) {
    ready->store(true);  // no memory to ask it: let go of all the same
  }
  ticket.front().shared = std::move(queue);
  ReaperCore::instance().handOver(ticket);
}

namespace {

// The deleter of makeQueue's queues (a named type, so that madeByMakeQueue can find it).
struct QueueDeleter {
  Reaper::Ticket place;  // taken ahead, so that letting go needs no memory
  std::function<void()> destroyed;
  void operator()(DispatchQueue* q) {
    if (q->isCurrent()) {
      Reaper::destroy(std::unique_ptr<DispatchQueue>(q), place, std::move(destroyed));
      return;
    }
    delete q;
    if (destroyed) destroyed();
  }
};

}  // namespace

std::shared_ptr<DispatchQueue> Reaper::makeQueue(std::string label,
                                                 std::function<void()> destroyed) {
  prepare();
  QueueDeleter deleter{ticket(), std::move(destroyed)};
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label)), std::move(deleter));
}

bool Reaper::madeByMakeQueue(const std::shared_ptr<DispatchQueue>& queue) {
  return std::get_deleter<QueueDeleter>(queue) != nullptr;
}

void Reaper::waitUntilIdle() {
  ReaperCore::instance().waitUntilIdle();
}

void Reaper::prepare() {
  ReaperCore::instance();
}

}  // namespace platform
