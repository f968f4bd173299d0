#include "platform/dispatch/operation_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/reaper.h"

namespace platform {

namespace {

constexpr auto kWorkerIdleTime = std::chrono::seconds(5);

// Set while this thread is inside an operation's start() that a queue called: an operation
// that finishes within it hands its successor to a worker rather than starting it in a nested
// call (a long run of operations that finish at once would otherwise nest without bound).
thread_local bool tStartingOperation = false;

struct StartingScope {
  bool outer = tStartingOperation;
  StartingScope() { tStartingOperation = true; }
  ~StartingScope() { tStartingOperation = outer; }
};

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
  bool startsOnFinishingThread = false;
  // Threads other than the workers inside a start() of this queue's operations; the destructor
  // waits for them (inlineCv).
  std::vector<std::thread::id> inlineStarters;
  std::condition_variable inlineCv;
  std::size_t idleWorkers = 0;
  std::size_t wakesDue = 0;  // idle workers to wake once the lock is let go
  // Every worker thread started and not yet joined, by id; workers that left after their idle
  // time move to `exited`, to be joined outside the lock by the next caller of unlockAndWake.
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> exited;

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
      // The worker looks itself up in `workers` under this lock, so it finds itself there.
      std::thread worker([self = shared_from_this()] {
        self->workerLoop();
        Reaper::threadEnding();
      });
      std::thread::id id = worker.get_id();
      workers.emplace(id, std::move(worker));
    } else {
      ++wakesDue;
    }
  }

  // Wakes the idle workers that have work once the lock is free, so that they do not wake only to
  // wait for it, and joins the workers that left after their idle time (each has let go of the
  // lock for good, so the join only waits for its thread to end).
  void unlockAndWake(std::unique_lock<std::mutex>& lock) {
    std::size_t wakes = wakesDue;
    wakesDue = 0;
    std::vector<std::thread> left;
    left.swap(exited);
    lock.unlock();
    if (wakes == 1) {
      workCv.notify_one();
    } else if (wakes > 1) {
      workCv.notify_all();
    }
    for (auto& t : left) t.join();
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
          StartingScope starting;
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
    // Once stopped, the destructor holds every worker and joins it.
    if (stopped) return;
    auto self = workers.find(std::this_thread::get_id());
    if (self == workers.end()) return;
    exited.push_back(std::move(self->second));
    workers.erase(self);
  }

  // The next waiting operation, moved to the running ones and marked started, for the finishing
  // thread to start itself; null when it must go to a worker. Only an asynchronous one: its
  // start() hands its work elsewhere and returns, so the finishing thread is not held. Called with
  // `mutex` held.
  std::shared_ptr<Operation> takeForFinishingThreadLocked() {
    if (!startsOnFinishingThread || tStartingOperation || stopped || suspended || waiting.empty() ||
        !toStart.empty() || !roomLeftLocked() || !waiting.front()->isAsynchronous())
      return nullptr;
    Entry& entry = entries.at(waiting.front().get());
    running.splice(running.end(), waiting, entry.it);
    entry.place = Place::started;
    inlineStarters.push_back(std::this_thread::get_id());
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
      unlockAndWake(lock);
    }
    if (next) startOnThisThread(std::move(next));
    // `released` goes out of scope here, outside the lock; the operation keeps itself alive
    // while it announces.
  }

  void startOnThisThread(std::shared_ptr<Operation> op) {
    {
      StartingScope starting;
      op->start();
    }
    op.reset();
    std::lock_guard<std::mutex> lock(mutex);
    auto self = std::find(inlineStarters.begin(), inlineStarters.end(), std::this_thread::get_id());
    if (self != inlineStarters.end()) inlineStarters.erase(self);
    inlineCv.notify_all();
  }

  // Waits until no thread but this one is inside a start() it took on finishing. Called with
  // `lock` held on `mutex`, after `stopped` is set.
  void waitForFinishingThreads(std::unique_lock<std::mutex>& lock) {
    const auto me = std::this_thread::get_id();
    inlineCv.wait(lock, [&] {
      return std::all_of(inlineStarters.begin(), inlineStarters.end(),
                         [&](std::thread::id id) { return id == me; });
    });
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  // A queue destroyed by one of its own operations hands that worker to the reaper.
  Reaper::prepare();
  state_->name = std::move(name);
}

OperationQueue::~OperationQueue() {
  // Released outside the lock: dropping the last reference may run an operation's destructor.
  State::List waiting, running;
  std::deque<std::shared_ptr<Operation>> toStart;
  std::vector<std::shared_ptr<Operation>> cancelled;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    state_->entries.clear();
    waiting.swap(state_->waiting);
    running.swap(state_->running);
    toStart.swap(state_->toStart);
    cancelled.swap(state_->cancelledWhileSuspended);
    threads.swap(state_->exited);
    for (auto& [id, t] : state_->workers) threads.push_back(std::move(t));
    state_->workers.clear();
    state_->workCv.notify_all();
    state_->idleCv.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->waitForFinishingThreads(lock);
  }
  waiting.clear();
  running.clear();
  toStart.clear();
  cancelled.clear();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // Destroyed by one of its own operations: this worker ends when that start() returns, and
      // the reaper joins it then.
      auto ticket = Reaper::ticket();
      Reaper::joinCurrentThread(std::move(t), ticket);
    } else {
      t.join();
    }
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
