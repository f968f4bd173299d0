#include "platform/dispatch/operation_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  std::string name;
  mutable std::mutex mutex;
  std::condition_variable workCv;  // workers wait here for toStart
  std::condition_variable idleCv;  // waitUntilAllOperationsAreFinished
  std::deque<std::shared_ptr<Operation>> pending;
  std::vector<std::shared_ptr<Operation>> running;  // started or handed to a worker
  std::deque<std::shared_ptr<Operation>> toStart;   // handed to a worker, start() not yet called
  long maxConcurrent = kDefaultMaxConcurrentOperationCount;
  QualityOfService qos = QualityOfService::defaultClass;
  bool suspended = false;
  bool stopped = false;
  std::size_t idleWorkers = 0;

  static bool contains(const std::vector<std::shared_ptr<Operation>>& v, const Operation* op) {
    return std::any_of(v.begin(), v.end(), [op](const auto& p) { return p.get() == op; });
  }

  // Moves the operations that may start now to toStart and makes sure enough workers exist.
  // Called with `mutex` held.
  void scheduleLocked() {
    if (stopped || suspended) return;
    for (auto it = pending.begin(); it != pending.end();) {
      bool roomLeft = maxConcurrent < 1 || static_cast<long>(running.size()) < maxConcurrent;
      if (roomLeft || (*it)->isCancelled()) {
        running.push_back(*it);
        toStart.push_back(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    std::size_t wanted = toStart.size();
    if (idleWorkers < wanted) {
      for (std::size_t i = idleWorkers; i < wanted; ++i) {
        ++idleWorkers;  // counted idle until it takes work
        std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
      }
    }
    workCv.notify_all();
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
        int wantedNice = niceFor(qos);
        lock.unlock();
        if (wantedNice > currentNice) {
          // Only ever lowers the thread's priority, which needs no privilege.
          setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), wantedNice);
          currentNice = wantedNice;
        }
        op->start();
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
      std::lock_guard<std::mutex> lock(mutex);
      auto take = [&](auto& list) {
        auto it =
            std::find_if(list.begin(), list.end(), [op](const auto& p) { return p.get() == op; });
        if (it == list.end()) return;
        if (!released) released = *it;
        list.erase(it);
      };
      take(pending);
      take(toStart);
      take(running);
      scheduleLocked();
      if (pending.empty() && running.empty()) idleCv.notify_all();
    }
    // `released` goes out of scope here, outside the lock; the operation keeps itself alive
    // while it announces.
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

OperationQueue::~OperationQueue() {
  std::deque<std::shared_ptr<Operation>> pending, toStart;
  std::vector<std::shared_ptr<Operation>> running;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    pending.swap(state_->pending);
    toStart.swap(state_->toStart);
    running.swap(state_->running);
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
    if (state_->stopped) return;
    if (std::find(state_->pending.begin(), state_->pending.end(), op) != state_->pending.end() ||
        State::contains(state_->running, op.get())) {
      return;
    }
  }
  std::weak_ptr<State> weakState = state_;
  op->addObserver([weakState](Operation& o, std::string_view key, bool prior) {
    if (prior) return;
    if (key == Operation::kCancelledKey) {
      if (auto state = weakState.lock()) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->scheduleLocked();
      }
      return;
    }
    if (key != Operation::kFinishedKey || !o.isFinished()) return;
    if (auto state = weakState.lock()) state->operationFinished(&o);
  });
  if (op->isFinished()) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopped) return;
  state_->pending.push_back(std::move(op));
  state_->scheduleLocked();
}

void OperationQueue::addOperation(std::function<void()> block) {
  addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

void OperationQueue::setMaxConcurrentOperationCount(long n) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->maxConcurrent = n < 1 ? kDefaultMaxConcurrentOperationCount : n;
  state_->scheduleLocked();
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
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->suspended = suspended;
  state_->scheduleLocked();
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
  std::vector<std::shared_ptr<Operation>> all(state_->pending.begin(), state_->pending.end());
  all.insert(all.end(), state_->running.begin(), state_->running.end());
  return all;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending.size() + state_->running.size();
}

std::size_t OperationQueue::runningOperationCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running.size();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->idleCv.wait(lock, [this] {
    return state_->stopped || (state_->pending.empty() && state_->running.empty());
  });
}

}  // namespace platform
