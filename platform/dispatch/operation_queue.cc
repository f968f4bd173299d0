#include "platform/dispatch/operation_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/worker_pool.h"

namespace platform {

namespace {

// Set while this thread is inside an operation's start() that a queue called: an operation
// that finishes within it hands its successor to the worker pool rather than starting it in a
// nested call (a long run of operations that finish at once would otherwise nest without bound).
thread_local bool tStartingOperation = false;

struct StartingScope {
  bool outer = tStartingOperation;
  StartingScope() { tStartingOperation = true; }
  ~StartingScope() { tStartingOperation = outer; }
};

}  // namespace

// Every operation of the queue has one entry, found by its address, that says where it is. The
// waiting ones form a list in the order added; the running ones a list in the order handed to the
// pool. Adding, handing over, starting and finishing each touch a fixed number of entries, so a
// queue of tens of thousands of operations costs no more per operation than a short one.
//
// The queue holds the state; the observers of its operations and its jobs in the worker pool hold
// it weakly, and a job holds it while it starts an operation.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  using List = std::list<std::shared_ptr<Operation>>;
  enum class Place { waiting, handedOver, started };
  struct Entry {
    Place place = Place::waiting;
    List::iterator it;  // in `waiting` or in `running`
  };

  std::string name;
  mutable std::mutex mutex;
  std::condition_variable idleCv;  // waitUntilAllOperationsAreFinished
  std::unordered_map<const Operation*, Entry> entries;
  List waiting;
  List running;                                    // started or handed to the pool
  std::deque<std::shared_ptr<Operation>> toStart;  // handed to the pool, start() not yet called
  std::size_t jobsDue = 0;  // jobs to submit to the pool once the lock is let go
  // Waiting operations cancelled while the queue was suspended: they start when it resumes.
  std::vector<std::shared_ptr<Operation>> cancelledWhileSuspended;
  long maxConcurrent = kDefaultMaxConcurrentOperationCount;
  QualityOfService qos = QualityOfService::defaultClass;
  bool suspended = false;
  bool stopped = false;
  bool startsOnFinishingThread = false;
  // The threads inside a start() of this queue's operations (pool threads and finishing
  // threads); the destructor waits for them (startersCv).
  std::vector<std::thread::id> starters;
  std::condition_variable startersCv;

  bool roomLeftLocked() const {
    return maxConcurrent < 1 || static_cast<long>(running.size()) < maxConcurrent;
  }

  // Moves one waiting operation to the running ones and hands it to the pool. Called with `mutex`
  // held; the caller lets go of it with unlockAndSubmit().
  void handOverLocked(Entry& entry) {
    running.splice(running.end(), waiting, entry.it);
    entry.place = Place::handedOver;
    toStart.push_back(*entry.it);
    ++jobsDue;
  }

  // Lets go of the lock and hands the pool one job for each operation handed over, so that a job
  // that runs at once does not wait for the lock.
  void unlockAndSubmit(std::unique_lock<std::mutex>& lock) {
    const std::size_t jobs = jobsDue;
    jobsDue = 0;
    const QualityOfService lane = qos;
    lock.unlock();
    if (jobs == 0) return;
    std::weak_ptr<State> weak = weak_from_this();
    for (std::size_t i = 0; i < jobs; ++i) {
      WorkerPool::submit(lane, [weak] {
        if (auto self = weak.lock()) self->startHandedOver();
      });
    }
  }

  // Hands over waiting operations from the front while there is room. Called with `mutex` held.
  void scheduleLocked() {
    if (stopped || suspended) return;
    while (!waiting.empty() && roomLeftLocked()) handOverLocked(entries.at(waiting.front().get()));
  }

  // A waiting operation that was cancelled starts without waiting for a place, so that it can
  // finish at once. Called with `mutex` held.
  void cancelledLocked(const Operation* op) {
    if (stopped) return;
    auto found = entries.find(op);
    if (found == entries.end() || found->second.place != Place::waiting) return;
    if (suspended) {
      cancelledWhileSuspended.push_back(*found->second.it);
      return;
    }
    handOverLocked(found->second);
  }

  void resumedLocked() {
    std::vector<std::shared_ptr<Operation>> cancelled;
    cancelled.swap(cancelledWhileSuspended);
    for (auto& op : cancelled) cancelledLocked(op.get());
    scheduleLocked();
  }

  // One job of the pool: starts the operation at the front of `toStart`, the one handed over
  // first (jobs and hand-overs pair up in order, whichever job runs first).
  void startHandedOver() {
    std::shared_ptr<Operation> op;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped || toStart.empty()) return;
      op = std::move(toStart.front());
      toStart.pop_front();
      // An operation that finished on its own after it was handed over is not started.
      auto found = entries.find(op.get());
      if (found == entries.end() || found->second.place != Place::handedOver) return;
      found->second.place = Place::started;
      starters.push_back(std::this_thread::get_id());
    }
    startOnThisThread(std::move(op));
  }

  // The next waiting operation, moved to the running ones and marked started, for the finishing
  // thread to start itself; null when it must go to the pool. Only an asynchronous one: its
  // start() hands its work elsewhere and returns, so the finishing thread is not held. Called with
  // `mutex` held.
  std::shared_ptr<Operation> takeForFinishingThreadLocked() {
    if (!startsOnFinishingThread || tStartingOperation || stopped || suspended || waiting.empty() ||
        !toStart.empty() || !roomLeftLocked() || !waiting.front()->isAsynchronous())
      return nullptr;
    Entry& entry = entries.at(waiting.front().get());
    running.splice(running.end(), waiting, entry.it);
    entry.place = Place::started;
    starters.push_back(std::this_thread::get_id());
    return *entry.it;
  }

  void operationFinished(Operation* op) {
    std::shared_ptr<Operation> released, next;
    {
      std::unique_lock<std::mutex> lock(mutex);
      auto found = entries.find(op);
      if (found == entries.end()) return;
      List& list = found->second.place == Place::waiting ? waiting : running;
      released = std::move(*found->second.it);
      list.erase(found->second.it);
      entries.erase(found);
      next = takeForFinishingThreadLocked();
      scheduleLocked();
      if (waiting.empty() && running.empty()) idleCv.notify_all();
      unlockAndSubmit(lock);
    }
    if (next) startOnThisThread(std::move(next));
    // `released` goes out of scope here, outside the lock; the operation keeps itself alive
    // while it announces.
  }

  // Starts `op`, counted in `starters` for this thread.
  void startOnThisThread(std::shared_ptr<Operation> op) {
    {
      StartingScope starting;
      op->start();
    }
    op.reset();
    std::lock_guard<std::mutex> lock(mutex);
    auto self = std::find(starters.begin(), starters.end(), std::this_thread::get_id());
    if (self != starters.end()) starters.erase(self);
    startersCv.notify_all();
  }

  // Waits until no thread but this one is inside a start() of this queue. Called with `lock` held
  // on `mutex`, after `stopped` is set.
  void waitForStarters(std::unique_lock<std::mutex>& lock) {
    const auto me = std::this_thread::get_id();
    startersCv.wait(lock, [&] {
      return std::all_of(starters.begin(), starters.end(),
                         [&](std::thread::id id) { return id == me; });
    });
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  // The pool keeps its threads while a queue is there (and is closed after a queue made before it
  // was first used).
  WorkerPool::hold();
  state_->name = std::move(name);
}

OperationQueue::~OperationQueue() {
  {
    // Released outside the lock: dropping the last reference may run an operation's destructor.
    State::List waiting, running;
    std::deque<std::shared_ptr<Operation>> toStart;
    std::vector<std::shared_ptr<Operation>> cancelled;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->stopped = true;
      state_->entries.clear();
      waiting.swap(state_->waiting);
      running.swap(state_->running);
      toStart.swap(state_->toStart);
      cancelled.swap(state_->cancelledWhileSuspended);
      state_->idleCv.notify_all();
      // Jobs still waiting in the pool find the queue stopped (or gone) and start nothing.
      state_->waitForStarters(lock);
    }
  }
  // The last queue to go ends the pool's threads.
  WorkerPool::letGo();
}

const std::string& OperationQueue::name() const {
  return state_->name;
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
  if (!op) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped || state_->entries.count(op.get())) return;
  }
  std::weak_ptr<State> weakState = state_;
  op->addObserver([weakState](Operation& o, std::string_view key, bool prior) {
    if (prior) return;
    if (key == Operation::kCancelledKey) {
      if (auto state = weakState.lock()) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cancelledLocked(&o);
        state->unlockAndSubmit(lock);
      }
      return;
    }
    if (key != Operation::kFinishedKey || !o.isFinished()) return;
    if (auto state = weakState.lock()) state->operationFinished(&o);
  });
  if (op->isFinished()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->stopped) return;
  auto [found, added] = state_->entries.try_emplace(op.get());
  if (!added) return;  // added by another thread meanwhile
  found->second.it = state_->waiting.insert(state_->waiting.end(), op);
  // A cancellation announced before the entry existed found nothing to start.
  if (op->isCancelled()) {
    state_->cancelledLocked(op.get());
  } else {
    state_->scheduleLocked();
  }
  state_->unlockAndSubmit(lock);
}

void OperationQueue::addOperation(std::function<void()> block) {
  addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

void OperationQueue::setMaxConcurrentOperationCount(long n) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->maxConcurrent = n < 1 ? kDefaultMaxConcurrentOperationCount : n;
  state_->scheduleLocked();
  state_->unlockAndSubmit(lock);
}

long OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->maxConcurrent;
}

void OperationQueue::setStartsNextOnFinishingThread(bool on) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->startsOnFinishingThread = on;
}

void OperationQueue::setQualityOfService(QualityOfService qos) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->qos = qos;
}

QualityOfService OperationQueue::qualityOfService() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->qos;
}

void OperationQueue::setSuspended(bool suspended) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->suspended = suspended;
  if (!suspended) state_->resumedLocked();
  state_->unlockAndSubmit(lock);
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->suspended;
}

void OperationQueue::cancelAllOperations() {
  for (auto& op : operations()) op->cancel();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::shared_ptr<Operation>> all(state_->waiting.begin(), state_->waiting.end());
  all.insert(all.end(), state_->running.begin(), state_->running.end());
  return all;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiting.size() + state_->running.size();
}

std::size_t OperationQueue::runningOperationCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running.size();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->idleCv.wait(lock, [this] {
    return state_->stopped || (state_->waiting.empty() && state_->running.empty());
  });
}

}  // namespace platform
