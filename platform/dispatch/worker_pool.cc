#include "platform/dispatch/worker_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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
    std::vector<std::thread> left;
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
        takeLeftLocked(left);
      }
    }
    if (wake) lanes_[lane].cv.notify_one();
    // Each has let go of the lock for good: the join only waits for its thread to return.
    for (auto& t : left) t.join();
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++holders_;
  }

  void letGo() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--holders_ > 0 || closed_) return;
      // Every thread leaves once its job (if any) has returned; new work starts new threads.
      const auto me = std::this_thread::get_id();
      for (auto it = workers_.begin(); it != workers_.end();) {
        Worker& w = **it;
        if (!w.retired && !w.left) {
          w.retired = true;
          --lanes_[w.lane].threads;
          if (!w.busy) --lanes_[w.lane].idle;
        }
        if (w.thread.get_id() == me) {
          ++it;  // joined later, by the next caller that finds it left
          continue;
        }
        threads.push_back(std::move(w.thread));
        it = workers_.erase(it);
      }
    }
    for (auto& l : lanes_) l.cv.notify_all();
    // No holder is left, so no job under way starts an operation any more: each returns at once.
    for (auto& t : threads) t.join();
  }

  std::size_t threadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& w : workers_) n += !w->left;
    return n;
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
      for (auto& w : workers_) threads.push_back(std::move(w->thread));
      workers_.clear();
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
    std::size_t threads = 0;  // in their loop, not retired
    std::size_t idle = 0;     // of those, not running a job
  };

  // One thread of the pool, shared by the thread and the pool's list.
  struct Worker {
    explicit Worker(Lane l) : lane(l) {}
    const Lane lane;
    std::thread thread;    // (mutex_) moved out by whoever joins it
    bool busy = false;     // (mutex_) running a job
    bool retired = false;  // (mutex_) to leave once its job returns (the last holder went)
    bool left = false;     // (mutex_) out of its loop: joining it only waits for it to return
  };

  PoolCore() = default;

  // Starts a thread for `lane` when it has room; false when it has none or no thread could be
  // started. With mutex_.
  bool startThreadLocked(Lane lane) {
    LaneState& l = lanes_[lane];
    if (l.threads >= WorkerPool::kMaximumThreads) return false;
    try {
      auto worker = std::make_shared<Worker>(lane);
      // The thread takes the lock before it looks at its record, so it finds it complete.
      worker->thread = std::thread([this, worker] { run(*worker); });
      workers_.push_back(std::move(worker));
    } catch (const std::bad_alloc&) {
      return false;  // what waits runs on the lane's threads there are, or on the next start
    } catch (const std::system_error&) {
      return false;
    }
    ++l.threads;
    ++l.idle;  // counted idle until it takes a job
    return true;
  }

  // Moves the threads that have left their loop into `out`, to be joined. With mutex_.
  void takeLeftLocked(std::vector<std::thread>& out) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->left) {
        out.push_back(std::move((*it)->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run(Worker& w) {
    pthread_setname_np(pthread_self(), kLaneName[w.lane]);
    // Only ever lowers the thread's priority, which needs no privilege.
    if (kLaneNice[w.lane] > 0)
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kLaneNice[w.lane]);
    LaneState& l = lanes_[w.lane];
    std::unique_lock<std::mutex> lock(mutex_);
    while (!w.retired) {
      if (!l.jobs.empty()) {
        std::function<void()> job = std::move(l.jobs.front());
        l.jobs.pop_front();
        --l.idle;
        w.busy = true;
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes outside the lock
        lock.lock();
        w.busy = false;
        if (!w.retired) ++l.idle;
        continue;
      }
      if (closed_) break;
      const auto idle = std::chrono::milliseconds(gIdleMs.load());
      if (l.cv.wait_for(lock, idle) == std::cv_status::timeout && l.jobs.empty()) break;
    }
    if (!w.retired) {
      --l.idle;
      --l.threads;
    }
    w.left = true;
  }

  std::mutex mutex_;
  LaneState lanes_[kLaneCount];                   // (mutex_)
  std::vector<std::shared_ptr<Worker>> workers_;  // (mutex_) not yet taken to be joined
  std::size_t holders_ = 0;                       // (mutex_)
  bool closed_ = false;                           // (mutex_)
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

void WorkerPool::hold() {
  PoolCore::instance().hold();
}

void WorkerPool::letGo() {
  PoolCore::instance().letGo();
}

}  // namespace platform
