// A queue of operations, started on the process's worker pool (worker_pool.h).
//
// Operations start in the order added (FIFO): the queue hands each one to the pool of its quality
// of service as one job, and owns no thread itself, so that any number of queues share the pool's
// few threads. At most `maxConcurrentOperationCount` operations run at once; an operation runs
// from the moment the queue calls its start() until it announces that it is finished, so an
// asynchronous operation keeps its place after start() has returned. An operation cancelled while
// it waits is started as soon as the queue is not suspended, without waiting for a free place, so
// that it can finish at once. An operation that announces it is finished before the queue started
// it is dropped without being started.
//
// Adding, starting and finishing an operation take the same time however many operations the
// queue holds, so one queue can carry tens of thousands of them.
//
// Suspending the queue keeps waiting operations waiting; running ones are untouched. Destroying
// the queue drops the operations that have not started (the pool's jobs for them start nothing)
// and lets go of the running ones (they are not cancelled); it waits for every start() of its
// operations under way on another thread (a pool thread, or a finishing thread, see
// setStartsNextOnFinishingThread) to return. A queue may be destroyed from inside one of its own
// operations. The last queue of the process to go ends the pool's threads (see WorkerPool::letGo).
//
// Threads: every member may be called from any thread, including from inside an operation that
// runs on this queue (except waitUntilAllOperationsAreFinished). No lock of the queue is held
// while an operation is started or cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/operation.h"

namespace platform {

class OperationQueue {
 public:
  // No limit: every operation added starts as soon as it is its turn.
  static constexpr long kDefaultMaxConcurrentOperationCount = -1;

  explicit OperationQueue(std::string name = {});
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const;

  // Adds an operation that is not in any queue yet; adding it twice does nothing.
  void addOperation(std::shared_ptr<Operation> op);
  // Adds a BlockOperation running `block`.
  void addOperation(std::function<void()> block);

  // n < 1 means no limit (kDefaultMaxConcurrentOperationCount).
  void setMaxConcurrentOperationCount(long n);
  long maxConcurrentOperationCount() const;

  // When on, an operation that finishes on a thread that is not starting one of this queue's
  // operations (an asynchronous operation whose work ended elsewhere) starts the next waiting one
  // on that thread, with no hand-off to the pool, when that one is asynchronous too (its start()
  // returns at once) and no operation handed to the pool is still waiting to start (start() calls
  // stay in the order added). It starts at that thread's priority. Off by default.
  void setStartsNextOnFinishingThread(bool on);

  // The pool's lane for the operations handed over from now on: the threads of the utility and
  // background classes run at a lower scheduling priority.
  void setQualityOfService(QualityOfService qos);
  QualityOfService qualityOfService() const;

  void setSuspended(bool suspended);
  bool isSuspended() const;

  // Cancels every operation of the queue, waiting or running.
  void cancelAllOperations();

  // The operations added and not yet finished, waiting ones first, each in the order added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;
  // Operations started and not yet finished.
  std::size_t runningOperationCount() const;

  // Blocks until no operation is waiting or running. Must not be called from inside an operation.
  void waitUntilAllOperationsAreFinished();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
