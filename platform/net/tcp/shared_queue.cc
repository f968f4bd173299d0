#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/net/tcp/tcp_connection.h"

namespace platform {

namespace {

// Destroys the queues whose last reference went on their own thread (a queue cannot join its
// own thread). Its one thread runs while there is something to destroy and then ends; the next
// hand-over joins the ended thread before starting another, and `close()` (at the end of the
// process, or when the library is unloaded) joins the last one.
class QueueReaper {
 public:
  // Never destroyed: a server's queue may still let go of itself on its own thread while the
  // process ends, after `close()`.
  static QueueReaper& instance() {
    static QueueReaper* reaper = new QueueReaper();
    return *reaper;
  }

  // Joins the reaper's thread and destroys what it still holds. A queue let go on its own thread
  // after this is left to end with the process.
  void close() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    closed_ = true;
    std::thread ended = std::move(thread_);
    std::vector<DispatchQueue*> left = std::move(pending_);
    pending_.clear();
    lock.unlock();
    if (ended.joinable()) ended.join();
    for (DispatchQueue* q : left) delete q;
  }

  // On `q`'s own thread.
  void take(DispatchQueue* q) {
    std::thread ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      try {
        pending_.push_back(q);
      } catch (const std::bad_alloc&) {
        return;  // no memory to note it: the queue is kept rather than the process ended
      }
      if (running_) return;
      ended = std::move(thread_);
    }
    // The previous thread has finished its work: joining it waits at most for its return.
    if (ended.joinable()) ended.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || closed_) return;
    try {
      thread_ = std::thread([this] { run(); });
      running_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: the queue waits for the next hand-over, or the reaper's end.
    }
  }

  // Not on a shared queue's thread.
  void waitUntilIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    // Left by a hand-over that found no thread to start.
    std::vector<DispatchQueue*> left = std::move(pending_);
    pending_.clear();
    lock.unlock();
    for (DispatchQueue* q : left) delete q;
  }

 private:
  QueueReaper() = default;

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pending_.empty()) {
      std::vector<DispatchQueue*> batch = std::move(pending_);
      pending_.clear();
      lock.unlock();
      for (DispatchQueue* q : batch) delete q;  // joins the queue's thread
      lock.lock();
    }
    running_ = false;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<DispatchQueue*> pending_;
  std::thread thread_;
  bool running_ = false;
  bool closed_ = false;
};

// Closes the reaper when the process ends or the library is unloaded.
struct ReaperCloser {
  ~ReaperCloser() { QueueReaper::instance().close(); }
};

}  // namespace

std::shared_ptr<DispatchQueue> makeSharedQueue(std::string label) {
  // Made before the first queue, so that the reaper closes after every queue made before the
  // end of the process has been let go by its owner.
  QueueReaper::instance();
  static ReaperCloser closer;
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label)), [](DispatchQueue* q) {
    if (q->isCurrent()) {
      QueueReaper::instance().take(q);
    } else {
      delete q;
    }
  });
}

void waitForReleasedQueues() {
  QueueReaper::instance().waitUntilIdle();
}

}  // namespace platform
