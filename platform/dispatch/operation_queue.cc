#include "platform/dispatch/operation_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

constexpr auto kWorkerIdleTime = std::chrono::seconds(5);

int niceFor(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::utility:
      return 2;
    case QualityOfService::background:
      return 10;
    default:
      return 0;
  }
}

}  // namespace

// Every operation of the queue has one entry, found by its address, that says where it is. The
// waiting ones form a list in the order added; the running ones a list in the order handed to a
// worker. Adding, handing over, starting and finishing each touch a fixed number of entries, so a
// queue of tens of thousands of operations costs no more per operation than a short one.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  using List = std::list<std::shared_ptr<Operation>>;
  enum class Place { waiting, handedOver, started };
  struct Entry {
    Place place = Place::waiting;
    List::iterator it;  // in `waiting` or in `running`
  };

  std::string name;
  mutable std::mutex mutex;
  std::condition_variable workCv;  // workers wait here for toStart
  std::condition_variable idleCv;  // waitUntilAllOperationsAreFinished
  std::unordered_map<const Operation*, Entry> entries;
  List waiting;
  List running;                                    // started or handed to a worker
  std::deque<std::shared_ptr<Operation>> toStart;  // handed to a worker, start() not yet called
  // Waiting operations cancelled while the queue was suspended: they start when it resumes.
  std::vector<std::shared_ptr<Operation>> cancelledWhileSuspended;
  long maxConcurrent = kDefaultMaxConcurrentOperationCount;
  QualityOfService qos = QualityOfService::defaultClass;
  bool suspended = false;
  bool stopped = false;
  std::size_t idleWorkers = 0;
  std::size_t wakesDue = 0;  // idle workers to wake once the lock is let go

  bool roomLeftLocked() const {
    return maxConcurrent < 1 || static_cast<long>(running.size()) < maxConcurrent;
  }

  // Moves one waiting operation to the running ones and hands it to a worker, starting a worker
  // when none is idle. Called with `mutex` held; the caller lets go of it with unlockAndWake().
  void handOverLocked(Entry& entry) {
    running.splice(running.end(), waiting, entry.it);
    entry.place = Place::handedOver;
    toStart.push_back(*entry.it);
    if (idleWorkers < toStart.size()) {
      ++idleWorkers;  // counted idle until it takes work
      std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
    } else {
      ++wakesDue;
    }
  }

  // Wakes the idle workers that have work once the lock is free, so that they do not wake only to
  // wait for it.
  void unlockAndWake(std::unique_lock<std::mutex>& lock) {
    std::size_t wakes = wakesDue;
    wakesDue = 0;
    lock.unlock();
    if (wakes == 1) {
      workCv.notify_one();
    } else if (wakes > 1) {
      workCv.notify_all();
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

  void workerLoop() {
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    int currentNice = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped) {
      if (!toStart.empty()) {
        std::shared_ptr<Operation> op = std::move(toStart.front());
        toStart.pop_front();
        --idleWorkers;
        // An operation that finished on its own after it was handed over is not started.
        auto found = entries.find(op.get());
        bool startIt = found != entries.end() && found->second.place == Place::handedOver;
        if (startIt) found->second.place = Place::started;
        int wantedNice = niceFor(qos);
        lock.unlock();
        if (startIt) {
          if (wantedNice > currentNice) {
            // Only ever lowers the thread's priority, which needs no privilege.
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), wantedNice);
            currentNice = wantedNice;
          }
          op->start();
        }
        op.reset();
        lock.lock();
        ++idleWorkers;
        continue;
      }
      if (workCv.wait_for(lock, kWorkerIdleTime) == std::cv_status::timeout && toStart.empty()) {
        break;
      }
    }
    --idleWorkers;
  }

  void operationFinished(Operation* op) {
    std::shared_ptr<Operation> released;
    {
      std::unique_lock<std::mutex> lock(mutex);
      auto found = entries.find(op);
      if (found == entries.end()) return;
      List& list = found->second.place == Place::waiting ? waiting : running;
      released = std::move(*found->second.it);
      list.erase(found->second.it);
      entries.erase(found);
      scheduleLocked();
      if (waiting.empty() && running.empty()) idleCv.notify_all();
      unlockAndWake(lock);
    }
    // `released` goes out of scope here, outside the lock; the operation keeps itself alive
    // while it announces.
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

OperationQueue::~OperationQueue() {
  // Released outside the lock: dropping the last reference may run an operation's destructor.
  State::List waiting, running;
  std::deque<std::shared_ptr<Operation>> toStart;
  std::vector<std::shared_ptr<Operation>> cancelled;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    state_->entries.clear();
    waiting.swap(state_->waiting);
    running.swap(state_->running);
    toStart.swap(state_->toStart);
    cancelled.swap(state_->cancelledWhileSuspended);
    state_->workCv.notify_all();
    state_->idleCv.notify_all();
  }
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
        state->unlockAndWake(lock);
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
  state_->unlockAndWake(lock);
}

void OperationQueue::addOperation(std::function<void()> block) {
  addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

void OperationQueue::setMaxConcurrentOperationCount(long n) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->maxConcurrent = n < 1 ? kDefaultMaxConcurrentOperationCount : n;
  state_->scheduleLocked();
  state_->unlockAndWake(lock);
}

long OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->maxConcurrent;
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
  state_->unlockAndWake(lock);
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
