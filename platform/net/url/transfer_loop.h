// The process's transfer threads: a fixed set of loops (two to four), each one thread running one
// libcurl multi handle, whose connection pool and DNS cache the sessions on it share. A session
// stays on the loop it joined until it has become invalid and its last task has ended.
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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
  void wake() { curl_multi_wakeup(multi_); }

 private:
  void run();
  void runWith(std::vector<std::shared_ptr<UrlSession::State>>& sessions);
  void stopSessions(std::vector<std::shared_ptr<UrlSession::State>>& sessions);

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<UrlSession::State>> joining_;  // (mutex_)
  std::atomic<int> load_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class TransferPool {
 public:
  // The loop with the fewest sessions; the loops start with the first session. Throws
  // std::system_error when not a single transfer thread can be started, or the pool has gone.
  static TransferLoop& leastLoadedLoop();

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

  std::mutex mutex_;
  std::condition_variable left_;                      // a session has left its loop
  std::vector<std::unique_ptr<TransferLoop>> loops_;  // (mutex_)
};

}  // namespace platform
