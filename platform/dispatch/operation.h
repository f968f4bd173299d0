// An operation: one unit of work that an OperationQueue starts on a thread of the worker pool.
//
// A synchronous operation (the default) does its work in `main()`; the inherited `start()` marks
// it executing, runs `main()` and marks it finished. An asynchronous operation overrides
// `isAsynchronous()` (true), `isExecuting()`, `isFinished()` and `start()`: its `start()` hands the
// work elsewhere and returns, and the operation keeps counting as running in its queue until it
// declares itself finished. It declares every change of its executing and finished states by
// calling `willChangeValueForKey(key)` before and `didChangeValueForKey(key)` after the change,
// with the key `kExecutingKey` or `kFinishedKey`; the queue observes those announcements.
//
// Threads: every member may be called from any thread. Observers run on the thread that makes the
// announcement, with no lock of the operation held, so an observer may call back into it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How urgent a queue's work is. The numbers are the platform's quality-of-service classes.
enum class QualityOfService : int {
  userInteractive = 0x21,
  userInitiated = 0x19,
  utility = 0x11,
  background = 0x09,
  defaultClass = -1,
};

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  // The names of the two observable states.
  static constexpr std::string_view kExecutingKey = "isExecuting";
  static constexpr std::string_view kFinishedKey = "isFinished";
  // Announced by the inherited cancel(), so a queue can start a cancelled waiting operation.
  static constexpr std::string_view kCancelledKey = "isCancelled";

  // Called for every announcement: `prior` is true before the change, false after it.
  using Observer = std::function<void(Operation& op, std::string_view key, bool prior)>;
  using ObserverId = std::uint64_t;

  Operation() = default;
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Runs the operation. The inherited form: finishes at once when cancelled, otherwise becomes
  // executing, runs main(), and becomes finished. Called by the queue, once.
  virtual void start();
  // The work of a synchronous operation; runs on the thread that called start().
  virtual void main() {}
  // Marks the operation cancelled (announced under kCancelledKey). The inherited form does nothing
  // else: the work itself decides
  // what cancellation means (an operation that has not started finishes as soon as it starts).
  virtual void cancel();
  bool isCancelled() const { return cancelled_.load(); }

  virtual bool isAsynchronous() const { return false; }
  virtual bool isExecuting() const;
  virtual bool isFinished() const;

  // Called once on the thread that finishes the operation, after it became finished.
  void setCompletionBlock(std::function<void()> block);

  // Blocks until the operation is finished. Must not be called from its own start().
  void waitUntilFinished();

  ObserverId addObserver(Observer observer);
  void removeObserver(ObserverId id);

  // State-change announcements; `key` is kExecutingKey or kFinishedKey (other keys are passed on
  // to observers as they are). Every did-change of the finished key that finds isFinished() true
  // completes the operation (completion block, waiters) once.
  void willChangeValueForKey(std::string_view key);
  void didChangeValueForKey(std::string_view key);

 private:
  void announce(std::string_view key, bool prior);
  void setBaseState(bool executing, bool finished);

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> completing_{false};

  mutable std::mutex stateMutex_;
  bool executing_ = false;
  bool finished_ = false;

  std::mutex observerMutex_;
  std::vector<std::pair<ObserverId, std::shared_ptr<Observer>>> observers_;
  ObserverId nextObserverId_ = 1;
  std::function<void()> completionBlock_;

  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

// An operation that runs one function as its main().
class BlockOperation : public Operation {
 public:
  explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
  void main() override {
    if (block_) block_();
  }

 private:
  std::function<void()> block_;
};

}  // namespace platform
