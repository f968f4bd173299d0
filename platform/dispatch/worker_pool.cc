#include "platform/dispatch/worker_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

enum Lane : int { kDefaultLane, kUtilityLane, kBackgroundLane, kLaneCount };

Lane laneOf(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::utility:
      return kUtilityLane;
    case QualityOfService::background:
      return kBackgroundLane;
    default:
      return kDefaultLane;
  }
}

constexpr int kLaneNice[kLaneCount] = {0, 2, 10};
constexpr const char* kLaneName[kLaneCount] = {"workers", "workers.utility", "workers.bg"};

std::atomic<long long> gIdleMs{std::chrono::milliseconds(WorkerPool::kIdleTime).count()};

class PoolCore {
 public:
  // Never destroyed: work may still be submitted while the process ends, after close().
  static PoolCore& instance() {
    static PoolCore* core = new PoolCore();
    static Closer closer;
    return *core;
  }

  void submit(Lane lane, std::function<void()> job) {
    std::vector<std::thread> ended;
    std::function<void()> dropped;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        dropped = std::move(job);  // destroyed outside the lock
      } else {
        LaneState& l = lanes_[lane];
        l.jobs.push_back(std::move(job));
        if (l.idle >= l.jobs.size() || !startThreadLocked(lane)) wake = l.idle > 0;
        ended.swap(ended_);
      }
    }
    if (wake) lanes_[lane].cv.notify_one();
    // Each has let go of the lock for good: the join only waits for its thread to return.
    for (auto& t : ended) t.join();
  }

  std::size_t threadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

  void idleTimeChanged() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    for (auto& l : lanes_) l.cv.notify_all();
  }

  void close() noexcept {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped[kLaneCount];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      for (int i = 0; i < kLaneCount; ++i) dropped[i].swap(lanes_[i].jobs);
      for (auto& [id, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
      for (auto& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
    }
    for (auto& l : lanes_) l.cv.notify_all();
    for (auto& d : dropped) d.clear();
    for (auto& t : threads) {
      // A job that ends the process runs on a thread of the pool, which cannot join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  struct Closer {
    ~Closer() { PoolCore::instance().close(); }
  };

  struct LaneState {
    std::deque<std::function<void()>> jobs;
    std::condition_variable cv;
    std::size_t threads = 0;  // running their loop
    std::size_t idle = 0;     // in their loop and not running a job
  };

  PoolCore() = default;

  // Starts a thread for `lane` when it has room; false when it has none or no thread could be
  // started. With mutex_.
  bool startThreadLocked(Lane lane) {
    LaneState& l = lanes_[lane];
    if (l.threads >= WorkerPool::kMaximumThreads) return false;
    try {
      // The thread looks itself up in threads_ under the lock, so it finds itself there.
      std::thread t([this, lane] { run(lane); });
      const std::thread::id id = t.get_id();
      threads_.emplace(id, std::move(t));
    } catch (const std::system_error&) {
      return false;  // what waits runs on the lane's threads there are, or on the next start
    }
    ++l.threads;
    ++l.idle;  // counted idle until it takes a job
    return true;
  }

  void run(Lane lane) {
    pthread_setname_np(pthread_self(), kLaneName[lane]);
    // Only ever lowers the thread's priority, which needs no privilege.
    if (kLaneNice[lane] > 0)
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kLaneNice[lane]);
    LaneState& l = lanes_[lane];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!l.jobs.empty()) {
        std::function<void()> job = std::move(l.jobs.front());
        l.jobs.pop_front();
        --l.idle;
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes outside the lock
        lock.lock();
        ++l.idle;
        continue;
      }
      if (closed_) break;
      const auto idle = std::chrono::milliseconds(gIdleMs.load());
      if (l.cv.wait_for(lock, idle) == std::cv_status::timeout && l.jobs.empty()) break;
    }
    --l.idle;
    --l.threads;
    // Once closed, close() holds every thread and joins it.
    if (closed_) return;
    auto self = threads_.find(std::this_thread::get_id());
    if (self == threads_.end()) return;
    ended_.push_back(std::move(self->second));
    threads_.erase(self);
  }

  std::mutex mutex_;
  LaneState lanes_[kLaneCount];                             // (mutex_)
  std::unordered_map<std::thread::id, std::thread> threads_;  // (mutex_) running their loop
  std::vector<std::thread> ended_;  // (mutex_) left their loop, to be joined
  bool closed_ = false;             // (mutex_)
};

}  // namespace

void WorkerPool::submit(QualityOfService qos, std::function<void()> job) {
  if (job) PoolCore::instance().submit(laneOf(qos), std::move(job));
}

std::size_t WorkerPool::threadCount() {
  return PoolCore::instance().threadCount();
}

void WorkerPool::setIdleTime(std::chrono::milliseconds idle) {
  gIdleMs.store(idle.count() < 1 ? 1 : idle.count());
  PoolCore::instance().idleTimeChanged();
}

void WorkerPool::prepare() {
  PoolCore::instance();
}

}  // namespace platform
