// The process's transfer threads: loops started as load grows, up to one for each core the
// process may run on (at least two, at most kMaximumLoops), each one thread running one libcurl
// multi handle, whose connection pool and DNS cache the sessions on it share. A new session goes
// to an idle loop; when every loop has sessions and there is room for another, another starts
// (where none can start, for lack of memory or threads, the loops there are carry the load). A
// session stays on the loop it joined until it has become invalid and its last task has ended.
//
// A loop's thread has a small stack (kStackBytes of address space, not the system's default of
// 8 MiB): a process under an address-space limit that runs many loops keeps its room for the
// transfers' buffers.
//
// The pool owns the loops and joins their threads when it is destroyed, as the process ends (or
// the library holding it is unloaded); every transfer still running then is dropped and nothing
// more is delivered. Sessions made after that throw std::system_error.
//
// Threads: `TransferPool`'s members may be called from any thread. A loop's thread runs its
// sessions' commands, transfers and libcurl callbacks, and never a delegate callback (but a
// delegate's takeResponseNow, takeDataNow and takenDataEnds) nor a completion.
#pragma once

#include <curl/curl.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/url/url_session.h"

namespace platform {

class TransferLoop {
 public:
  // Starts the loop's thread; throws std::system_error when it cannot.
  TransferLoop();
  // Stops the thread and joins it; called from outside the loop's thread.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  CURLM* multi() const { return multi_; }
  int load() const { return load_.load(); }
  void attach(std::shared_ptr<UrlSession::State> st);
  // Wakes the loop's thread to look at its sessions' commands: once for every wake that comes
  // before the thread looks, so that commands posted together cost one wake-up.
  void wake() {
    if (!wakePending_.exchange(true)) curl_multi_wakeup(multi_);
  }

 private:
  void run();
  void runWith(std::vector<std::shared_ptr<UrlSession::State>>& sessions);
  void stopSessions(std::vector<std::shared_ptr<UrlSession::State>>& sessions);
  static void* threadMain(void* self);

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<UrlSession::State>> joining_;  // (mutex_)
  std::atomic<int> load_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> wakePending_{false};  // woken, and the thread has not looked yet
  pthread_t thread_{};
};

class TransferPool {
 public:
  // The most loops, whatever the core count.
  static constexpr std::size_t kMaximumLoops = 16;
  // The stack of each loop's thread (sanitized builds' frames are larger). At most a quarter of
  // the default, so that the system never hands a loop the cached stack of an ended thread of
  // the default size instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kStackBytes = 1 << 20;
#else
  static constexpr std::size_t kStackBytes = 512 << 10;
#endif

  // The loop with the fewest sessions, after starting another when every loop has some and there
  // is room. Throws std::system_error when not a single transfer thread can be started, or the
  // pool has gone.
  static TransferLoop& leastLoadedLoop();
  // The most loops this process runs: the cores it may run on, clamped to [2, kMaximumLoops].
  static std::size_t maximumLoops();
  // The loops running now.
  static std::size_t loopCount();

  // Whether the calling thread is one of the transfer threads.
  static bool onTransferThread();

  // Waits until no session is on any loop and what the sessions let go of as they left has been
  // let go of (see UrlSession::waitForEndedSessions); false when `timeout` passed first.
  static bool waitUntilNoSessions(std::chrono::milliseconds timeout);

  ~TransferPool();

 private:
  friend class TransferLoop;
  TransferPool();
  static TransferPool& instance();
  // A loop's thread, after a session has left it.
  void sessionLeft();
  // With mutex_: a loop could not start; the next try waits a while.
  void startFailed();

  std::mutex mutex_;
  std::condition_variable left_;                             // a session has left its loop
  std::vector<std::unique_ptr<TransferLoop>> loops_;         // (mutex_)
  std::chrono::steady_clock::time_point retryStartAfter_{};  // (mutex_)
};

}  // namespace platform
