// The worker pool: the few threads that every operation queue of the process (each library's
// copy) starts its operations on. A queue owns no thread; it hands each operation it starts to
// the pool as one job.
//
// Each quality-of-service class has a lane of its own (the utility and background classes' threads
// run at a lower scheduling priority, and a thread cannot raise its priority back without
// privilege). A lane starts a thread when a job arrives and no thread of it is idle, up to
// kMaximumThreads; further jobs wait in the order submitted and run as threads come free. A
// thread that has had no job for kIdleTime ends; the next job, or the pool's close, joins it.
//
// The pool keeps its threads while it has holders (every operation queue holds it for its whole
// life). When the last holder lets go, every thread leaves and is joined there and then (but the
// calling thread, when it is one of the pool's, which leaves once its job returns), so that a
// library whose queues are all gone keeps no thread, nor what its threads keep for themselves.
//
// Jobs should return soon: an asynchronous operation's start() hands its work elsewhere and
// returns, but a synchronous operation's main() holds one of the lane's few threads for its whole
// run, and a job that waits for a later job of its own lane can wait for ever.
//
// The pool is closed when the process ends (or the library that holds it is unloaded): jobs not
// yet run are dropped, jobs under way are waited for and every thread is joined. Jobs submitted
// after that are dropped.
//
// Threads: every member may be called from any thread, a job of the pool included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/dispatch/operation.h"

namespace platform {

class WorkerPool {
 public:
  static constexpr std::size_t kMaximumThreads = 4;
  static constexpr std::chrono::seconds kIdleTime{5};

  // Runs `job` on a thread of the lane of `qos`; called by a holder. When no thread can be started
  // (the process has none to spare) and the lane has none, the job waits for the next submission.
  // Throws std::bad_alloc.
  static void submit(QualityOfService qos, std::function<void()> job);

  // Threads of every lane in their loop now, idle ones included.
  static std::size_t threadCount();

  // How long a thread waits for a job before it ends (kIdleTime unless set); tests make it
  // shorter. Threads waiting now begin their wait again with it.
  static void setIdleTime(std::chrono::milliseconds idle);

  // Holds the pool; every hold() is matched by one letGo(). The letGo() of the last holder waits
  // for the jobs under way on the other threads, so that jobs of a holder that has let go must
  // return at once (a queue's jobs start nothing once it is gone). The first hold() makes the pool,
  // so that a process-wide holder made then is destroyed before the pool is closed.
  static void hold();
  static void letGo();
};

}  // namespace platform
