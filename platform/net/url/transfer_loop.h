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
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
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

  // A place in the list of queues to let go, taken ahead so that letting go needs no memory.
  struct Released {
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<std::atomic<bool>> drained = std::make_shared<std::atomic<bool>>(false);
  };
  using ReleaseTicket = std::list<Released>;
  static ReleaseTicket ticket() { return ReleaseTicket(1); }

  // Lets go of `queue` once everything posted to it so far has run: for a delivery queue whose
  // last holder goes on that queue's own thread (which cannot stop itself) or on a transfer thread
  // (which must not wait for the queue's work). A transfer thread drops it. Never throws.
  static void releaseWhenDrained(std::shared_ptr<DispatchQueue> queue,
                                 ReleaseTicket& ticket) noexcept;

  // Whether the calling thread is one of the transfer threads.
  static bool onTransferThread();

  ~TransferPool();

 private:
  // Wakes the first loop, for as long as there is one; a queue's last work may outlive the pool.
  struct Waker {
    std::mutex mutex;
    TransferLoop* loop = nullptr;  // (mutex)
    void wake() {
      std::lock_guard<std::mutex> lock(mutex);
      if (loop) loop->wake();
    }
  };
  friend class TransferLoop;
  static TransferPool& instance();
  // On a transfer thread: drops the released queues that have run everything they held.
  void dropDrainedQueues();

  std::mutex mutex_;
  std::vector<std::unique_ptr<TransferLoop>> loops_;  // (mutex_)
  std::list<Released> released_;                      // (mutex_)
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
};

}  // namespace platform
