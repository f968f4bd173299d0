// A queue of operations run by worker threads of its own.
//
// Operations start in the order added (FIFO), on worker threads that the queue creates as needed
// and lets go after a few idle seconds. At most `maxConcurrentOperationCount` operations run at
// once; an operation runs from the moment the queue calls its start() until it announces that it
// is finished, so an asynchronous operation keeps its place after start() has returned. An
// operation cancelled while it waits is started as soon as the queue is not suspended, without
// waiting for a free place, so that it can finish at once. An operation that announces it is
// finished before the queue started it is dropped without being started.
//
// Adding, starting and finishing an operation take the same time however many operations the
// queue holds, so one queue can carry tens of thousands of them.
//
// Suspending the queue keeps waiting operations waiting; running ones are untouched. Destroying
// the queue drops the operations that have not started and lets go of the running ones (they are
// not cancelled); it waits for each worker's current start() to return (and for a start() under
// way on a finishing thread, see setStartsNextOnFinishingThread) and joins the worker. A
// queue destroyed from inside one of its own operations joins its other workers; the worker it
// runs on is joined once that start() returns (by the reaper, reaper.h).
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
  // on that thread, with no hand-off to a worker, when that one is asynchronous too (its start()
  // returns at once) and no operation handed to a worker is still waiting to start (start() calls
  // stay in the order added). It starts at that thread's priority. Off by default.
  void setStartsNextOnFinishingThread(bool on);

  // Worker threads of the utility and background classes run at a lower scheduling priority.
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

  // Blocks until no operation is waiting or running. Must not be called from a worker thread.
  void waitUntilAllOperationsAreFinished();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
