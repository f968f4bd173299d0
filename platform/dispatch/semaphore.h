// A counting semaphore whose wait can end at a deadline, and one-time initialisation.
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class Semaphore {
 public:
  explicit Semaphore(long initial = 0) : count_(initial) {}

  void signal() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  // False when the deadline passed before a signal arrived.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  bool waitFor(std::chrono::steady_clock::duration d) {
    return waitUntil(std::chrono::steady_clock::now() + d);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_;
};

// Runs an initialiser exactly once, whichever thread gets there first; the others wait for it.
class Once {
 public:
  template <class F>
  void run(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

}  // namespace platform
