/*
 * Turns each change of an operation's state into a pair of announcements and hangs completion on
 * the second one. The inherited start() and a subclass that keeps its own state meet in
 * didChangeValueForKey(): there a finished operation runs its completion block, then releases its
 * waiters. Separate mutexes guard the state flags, the observer list with the completion block,
 * and the done flag; none is held while an observer or the block runs.
 */
#include "platform/dispatch/operation.h"

namespace platform {

void Operation::start() {
  if (isFinished()) return;
  if (isCancelled()) {
    // Executing is false already, so only the finished key is announced and main() is skipped.
    setBaseState(false, true);
    return;
  }
  setBaseState(true, false);
  main();
  setBaseState(false, true);
}

void Operation::cancel() {
  if (cancelled_.load()) return;
  willChangeValueForKey(kCancelledKey);
  cancelled_.store(true);
  didChangeValueForKey(kCancelledKey);
}

bool Operation::isExecuting() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return executing_;
}

bool Operation::isFinished() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return finished_;
}

// Announces only the flags that differ, with the lock released, since an observer may call
// isExecuting(), which takes it. Going from (true, false) to (false, true) announces executing
// first, then finished.
void Operation::setBaseState(bool executing, bool finished) {
  bool executingChanges, finishedChanges;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    executingChanges = executing_ != executing;
    finishedChanges = finished_ != finished;
  }
  if (executingChanges) {
    willChangeValueForKey(kExecutingKey);
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      executing_ = executing;
    }
    didChangeValueForKey(kExecutingKey);
  }
  if (finishedChanges) {
    willChangeValueForKey(kFinishedKey);
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      finished_ = finished;
    }
    didChangeValueForKey(kFinishedKey);
  }
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  completionBlock_ = std::move(block);
}

void Operation::waitUntilFinished() {
  std::unique_lock<std::mutex> lock(doneMutex_);
  // `done_` is set after the completion block has returned, so a waiter wakes later than
  // isFinished() turns true.
  doneCv_.wait(lock, [this] { return done_; });
}

Operation::ObserverId Operation::addObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  ObserverId id = nextObserverId_++;
  observers_.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
  return id;
}

// An announcement that has already picked up the observer may still call it after this returns.
void Operation::removeObserver(ObserverId id) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->first == id) {
      observers_.erase(it);
      return;
    }
  }
}

void Operation::willChangeValueForKey(std::string_view key) {
  announce(key, true);
}

void Operation::didChangeValueForKey(std::string_view key) {
  // An observer (the queue) may drop the last other reference while this runs.
  auto self = weak_from_this().lock();
  announce(key, false);
  if (key != kFinishedKey || !isFinished()) return;
  // Only the first finished announcement gets past this exchange; later ones reach the observers
  // but complete nothing.
  if (completing_.exchange(true)) return;
  std::function<void()> completion;
  {
    std::lock_guard<std::mutex> lock(observerMutex_);
    completion = std::move(completionBlock_);
    completionBlock_ = nullptr;
  }
  if (completion) completion();
  std::lock_guard<std::mutex> lock(doneMutex_);
  done_ = true;
  doneCv_.notify_all();
}

void Operation::announce(std::string_view key, bool prior) {
  // Most operations have one observer, their queue: it is called without a copy of the list.
  std::shared_ptr<Observer> only;
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard<std::mutex> lock(observerMutex_);
    if (observers_.size() == 1) {
      only = observers_.front().second;
    } else {
      observers.reserve(observers_.size());
      for (auto& [id, observer] : observers_) observers.push_back(observer);
    }
  }
  if (only) (*only)(*this, key, prior);
  for (auto& observer : observers) (*observer)(*this, key, prior);
}

}  // namespace platform
