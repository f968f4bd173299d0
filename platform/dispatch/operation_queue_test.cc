/*
 * Drives the queue and its operations with real threads. A HeldOperation keeps its place until the
 * test calls finish(), so the test decides when the queue moves on, and Log records the starts in
 * order and lets the test block until enough have happened. Starts take place on pool threads, so
 * a check that depends on one first waits for a log count or polls. The pool is shared by the
 * whole process: the test that expects its threads to end with the last queue needs every earlier
 * queue to be gone.
 */
#include "platform/dispatch/operation_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/worker_pool.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

using namespace std::chrono_literals;
using platform::Operation;
using platform::OperationQueue;

namespace {

// Records what happened, in order, across threads.
class Log {
 public:
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Returns a copy, so a test can go through the entries while other threads still append.
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // True once at least `n` entries exist, which may be more than `n`; false after 5 seconds, so
  // that a start that never comes fails the test instead of hanging it.
  bool waitForCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return items_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// An asynchronous operation that stays running until the test finishes it.
class HeldOperation : public Operation {
 public:
  HeldOperation(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override { return executing_.load(); }
  bool isFinished() const override { return finished_.load(); }
  // The name is logged last, after the executing state is set and announced, so a test that has
  // seen the entry can count on isExecuting(). A cancelled operation logs a different entry and
  // finishes before start() returns.
  void start() override {
    if (isCancelled()) {
      log_.add(name_ + " cancelled");
      finish();
      return;
    }
    willChangeValueForKey(kExecutingKey);
    executing_ = true;
    didChangeValueForKey(kExecutingKey);
    log_.add(name_);
  }
  // The finished flag must be set before the did-change call: the queue's observer asks
  // isFinished() at that moment and gives the place away only when it is true. A second call
  // returns early and announces nothing.
  void finish() {
    if (finished_.load()) return;
    willChangeValueForKey(kExecutingKey);
    executing_ = false;
    didChangeValueForKey(kExecutingKey);
    willChangeValueForKey(kFinishedKey);
    finished_ = true;
    didChangeValueForKey(kFinishedKey);
  }

 private:
  std::string name_;
  Log& log_;
  // The base class keeps its own flags, which this class leaves untouched; the overridden getters
  // make the base's completion check and the queue read these instead.
  std::atomic<bool> executing_{false}, finished_{false};
};

using testsupport::eventually;

// The threads of this process.
int processThreads() {
  // Each entry of this directory is one thread, the calling one and any outside the pool included,
  // so callers compare with a count taken earlier.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++n;
  }
  return n;
}

std::string currentThreadName() {
  // Linux limits a thread name to 16 bytes with its terminator; "workers.utility" has 15
  // characters and just fits.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST(OperationQueue, ManyQueuesShareTheFewThreadsOfThePool) {
  constexpr std::size_t kQueues = 40;
  const std::size_t cap = platform::WorkerPool::kMaximumThreads;
  // A sanitizer's own thread starts with the first thread that the process makes.
  std::thread([] {}).join();
  const int threadsBefore = processThreads();
  Log log;
  std::vector<std::unique_ptr<OperationQueue>> queues;
  std::vector<std::shared_ptr<HeldOperation>> held;
  // Synchronous operations that all wait for one release: no more of them run at once than the
  // pool has threads, and those that wait for a thread run once the first ones return.
  platform::Semaphore release;
  std::mutex mutex;
  int blocked = 0, mostBlocked = 0;
  std::atomic<int> blocksDone{0};
  std::atomic<bool> offThePool{false};
  for (std::size_t q = 0; q < kQueues; ++q) {
    queues.push_back(std::make_unique<OperationQueue>("q" + std::to_string(q)));
    // The two held operations keep two places for nearly the whole test, so the third is what lets
    // the queue's block run. With a limit of 2 the block would wait for operations that are
    // finished only at the end.
    queues.back()->setMaxConcurrentOperationCount(3);
    for (int i = 0; i < 2; ++i) {
      held.push_back(
          std::make_shared<HeldOperation>(std::to_string(q) + "." + std::to_string(i), log));
      queues.back()->addOperation(held.back());
    }
    queues.back()->addOperation([&] {
      if (currentThreadName() != "workers") offThePool = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted up under the mutex, so `mostBlocked` is the true peak of blocks inside at the
        // same time.
        mostBlocked = std::max(mostBlocked, ++blocked);
      }
      release.wait();
      {
        std::lock_guard<std::mutex> lock(mutex);
        --blocked;
      }
      ++blocksDone;
    });
  }
  // Reaching `cap` needs at least that many queues, as each adds one block. Held operations leave
  // their pool thread when start() returns, so the blocks end up filling every thread.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return blocked == static_cast<int>(cap);
  }));
  EXPECT_LE(platform::WorkerPool::threadCount(), cap);
  EXPECT_LE(processThreads() - threadsBefore, static_cast<int>(cap));
  // One signal for each block, including those that have no thread yet and reach wait() later.
  for (std::size_t i = 0; i < kQueues; ++i) release.signal();
  ASSERT_TRUE(eventually([&] { return blocksDone.load() == static_cast<int>(kQueues); }));
  // Every asynchronous operation started and holds its place, on no thread of its own.
  ASSERT_TRUE(log.waitForCount(2 * kQueues));
  EXPECT_EQ(mostBlocked, static_cast<int>(cap));
  EXPECT_FALSE(offThePool.load());
  // A block's operation finishes as its main() returns.
  for (auto& q : queues) EXPECT_TRUE(eventually([&] { return q->runningOperationCount() == 2; }));
  EXPECT_LE(processThreads() - threadsBefore, static_cast<int>(cap));
  for (auto& op : held) op->finish();
  for (auto& q : queues) q->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, LanesOfThePoolKeepTheirPriority) {
  // A utility queue's operations run at a lower priority, on threads of their own class: a
  // default queue's operations after them still run at the normal one.
  auto niceOfOneOperation = [](platform::QualityOfService qos) {
    OperationQueue queue;
    queue.setQualityOfService(qos);
    // Outside the range of nice values, so a block that never ran cannot pass for a match.
    int nice = -100;
    std::string name;
    queue.addOperation([&] {
      // On Linux the nice value belongs to the thread, so asking with the thread's own id gives
      // the worker's value and not that of the main thread.
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      name = currentThreadName();
    });
    // The block writes to locals of this function, so it must have finished before they are read
    // and go out of scope.
    queue.waitUntilAllOperationsAreFinished();
    return std::make_pair(nice, name);
  };
  const int base = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(niceOfOneOperation(platform::QualityOfService::utility),
            std::make_pair(base + 2, std::string("workers.utility")));
  EXPECT_EQ(niceOfOneOperation(platform::QualityOfService::defaultClass),
            std::make_pair(base, std::string("workers")));
}

TEST(OperationQueue, DestroyedQueueStartsNothingItHandedToThePool) {
  // Every thread of the lane is held, so that another queue's operation waits in the pool.
  const std::size_t cap = platform::WorkerPool::kMaximumThreads;
  // No limit is set on this queue, so its blocks can take every thread of the lane at once.
  OperationQueue busy;
  platform::Semaphore holding, release;
  for (std::size_t i = 0; i < cap; ++i) {
    busy.addOperation([&] {
      holding.signal();
      release.wait();
    });
  }
  // After `cap` signals, each thread of the lane sits in a block's wait(), and the next job has to
  // stay in the pool.
  for (std::size_t i = 0; i < cap; ++i) holding.wait();
  std::atomic<bool> ran{false};
  auto op = std::make_shared<platform::BlockOperation>([&] { ran = true; });
  {
    OperationQueue queue;
    queue.addOperation(op);
    // Handing an operation to the pool already moves it to the running ones, although its start()
    // has not been called.
    EXPECT_EQ(queue.runningOperationCount(), 1u);
    // Returns at once: nothing of it is under way.
  }
  // Only the test's own reference is left: the queue has dropped its lists, and the job still in
  // the pool refers to the queue's state weakly and not to the operation.
  EXPECT_EQ(op.use_count(), 1);
  for (std::size_t i = 0; i < cap; ++i) release.signal();
  // The semaphores are declared after `busy` and so destroyed before it; its blocks must be done
  // with them by then.
  busy.waitUntilAllOperationsAreFinished();
  // The pool has run the job that the destroyed queue left: it started nothing.
  OperationQueue after;
  after.addOperation([] {});
  after.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(ran.load());
  // Dropping an operation changes nothing in it: it is neither cancelled nor finished, and a
  // thread in its waitUntilFinished() would go on waiting.
  EXPECT_FALSE(op->isFinished());
}

TEST(OperationQueue, IdleThreadsOfThePoolEndWhileQueuesRemain) {
  // Keeps the pool held through the whole test, so that the thread count can reach zero only
  // because idle threads end, not because the last queue went.
  OperationQueue remaining;
  platform::WorkerPool::setIdleTime(std::chrono::milliseconds(20));
  {
    OperationQueue queue;
    for (int i = 0; i < 8; ++i) queue.addOperation([] {});
    queue.waitUntilAllOperationsAreFinished();
  }
  EXPECT_TRUE(eventually([] { return platform::WorkerPool::threadCount() == 0; }));
  EXPECT_TRUE(testsupport::noThreadNamedWithin("workers", 5s));
  // The idle time applies to the whole process and would carry over into later tests. The checks
  // above are EXPECTs, so this is reached even when they fail.
  platform::WorkerPool::setIdleTime(platform::WorkerPool::kIdleTime);
  // Work after that starts threads again.
  std::atomic<bool> ran{false};
  remaining.addOperation([&] { ran = true; });
  remaining.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(ran.load());
  EXPECT_GE(platform::WorkerPool::threadCount(), 1u);
}

TEST(OperationQueue, TheLastQueueToGoEndsThePoolsThreads) {
  // The second round shows that the pool starts threads again after they have been ended once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      OperationQueue a, b;
      // Puts the two queues in different lanes, whose threads are not shared, so at least two
      // threads must exist after both have done work.
      b.setQualityOfService(platform::QualityOfService::utility);
      for (int i = 0; i < 6; ++i) {
        a.addOperation([] {});
        b.addOperation([] {});
      }
      a.waitUntilAllOperationsAreFinished();
      b.waitUntilAllOperationsAreFinished();
      EXPECT_GE(platform::WorkerPool::threadCount(), 2u);
    }
    // Joined there and then, not left to end after their idle time (5 s). A joined thread can
    // still be listed for a moment: the join returns as the thread ends.
    EXPECT_EQ(platform::WorkerPool::threadCount(), 0u);
    EXPECT_TRUE(testsupport::noThreadNamedWithin("workers", 1s));
    EXPECT_TRUE(testsupport::noThreadNamedWithin("workers.utility", 1s));
  }
}

TEST(OperationQueue, QueueDestroyedByItsOwnOperationWaitsForItsOtherStart) {
  auto queue = std::make_unique<OperationQueue>("vn.selfdrop");
  // Two places, so that the second block can start while the first is still held.
  queue->setMaxConcurrentOperationCount(2);
  platform::Semaphore holding, release;
  std::atomic<bool> otherFinished{false};
  queue->addOperation([&] {
    holding.signal();
    release.wait();
    otherFinished = true;
  });
  holding.wait();
  std::atomic<bool> destroyed{false};
  queue->addOperation([&] {
    release.signal();  // the other start() returns while this one waits for it
    // The destructor runs here inside a start() of the queue it destroys. It waits for the starts
    // on other threads and leaves out its own, which could not return before it. The block itself
    // outlives the queue, because the pool's job holds the operation until start() returns.
    queue.reset();
    destroyed = true;
  });
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  // Needs no polling: `destroyed` is set after the destructor has waited for the other start(),
  // and that start() includes the whole first block.
  EXPECT_TRUE(otherFinished.load());
  // The pool goes on with other queues' work.
  OperationQueue other("vn.other");
  std::atomic<bool> ran{false};
  other.addOperation([&] { ran = true; });
  other.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(ran.load());
}

TEST(OperationQueue, SerialQueueRunsBlocksInOrderOnWorkerThreads) {
  OperationQueue queue("serial");
  queue.setMaxConcurrentOperationCount(1);
  Log log;
  std::atomic<int> concurrent{0}, maxSeen{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ranOnCaller{false};
  for (int i = 0; i < 20; ++i) {
    queue.addOperation([&, i] {
      // Two blocks running side by side would make this 2, which the check on `maxSeen` after the
      // loop would show.
      int now = ++concurrent;
      maxSeen = std::max(maxSeen.load(), now);
      // Catches a queue that runs a block within addOperation() instead of handing it to a worker.
      if (std::this_thread::get_id() == caller) ranOnCaller = true;
      log.add(std::to_string(i));
      --concurrent;
    });
  }
  queue.waitUntilAllOperationsAreFinished();
  auto items = log.items();
  ASSERT_EQ(items.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(items[i], std::to_string(i));
  EXPECT_EQ(maxSeen.load(), 1);
  EXPECT_FALSE(ranOnCaller.load());
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, AsynchronousOperationHoldsItsPlaceUntilFinished) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(2);
  Log log;
  std::vector<std::shared_ptr<HeldOperation>> ops;
  for (int i = 0; i < 5; ++i) {
    ops.push_back(std::make_shared<HeldOperation>("op" + std::to_string(i), log));
    queue.addOperation(ops.back());
  }
  ASSERT_TRUE(log.waitForCount(2));
  EXPECT_TRUE(eventually([&] { return ops[1]->isExecuting(); }));
  // Both places are still taken although both start() calls are over or about to return: a place
  // is freed by the finished announcement.
  EXPECT_EQ(queue.runningOperationCount(), 2u);
  EXPECT_FALSE(ops[2]->isExecuting());

  // Finished out of order on purpose. With two places, op0 and op1 run; finishing op1 lets op2 in,
  // finishing op0 lets op3 in, and finishing op2 lets op4 in, so the starts still follow the order
  // added.
  ops[1]->finish();
  ASSERT_TRUE(log.waitForCount(3));
  ops[0]->finish();
  ASSERT_TRUE(log.waitForCount(4));
  ops[2]->finish();
  ops[3]->finish();
  ASSERT_TRUE(log.waitForCount(5));
  ops[4]->finish();
  queue.waitUntilAllOperationsAreFinished();
  // The first two start side by side on two workers; each later one gets the single free place.
  auto items = log.items();
  std::sort(items.begin(), items.begin() + 2);
  EXPECT_EQ(items, (std::vector<std::string>{"op0", "op1", "op2", "op3", "op4"}));
}

TEST(OperationQueue, SuspendKeepsWaitingOperationsWaitingAndLeavesRunningOnes) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Log log;
  auto a = std::make_shared<HeldOperation>("a", log);
  auto b = std::make_shared<HeldOperation>("b", log);
  queue.addOperation(a);
  ASSERT_TRUE(log.waitForCount(1));
  queue.setSuspended(true);
  EXPECT_TRUE(queue.isSuspended());
  queue.addOperation(b);
  a->finish();  // a running operation may still finish while the queue is suspended
  EXPECT_TRUE(eventually([&] { return queue.runningOperationCount() == 0; }));
  // The one left is `b`. The place that `a` gave up stays empty, because a suspended queue hands
  // nothing over.
  EXPECT_EQ(queue.operationCount(), 1u);
  EXPECT_EQ(log.items().size(), 1u);

  queue.setSuspended(false);
  ASSERT_TRUE(log.waitForCount(2));
  EXPECT_EQ(log.items()[1], "b");
  b->finish();
  queue.waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, CancelledWaitingOperationStartsAtOnceAndSkipsItsWork) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Log log;
  auto blocker = std::make_shared<HeldOperation>("blocker", log);
  auto held = std::make_shared<HeldOperation>("held", log);
  std::atomic<bool> blockRan{false};
  auto block = std::make_shared<platform::BlockOperation>([&] { blockRan = true; });
  queue.addOperation(blocker);
  ASSERT_TRUE(log.waitForCount(1));
  queue.addOperation(held);
  queue.addOperation(block);
  // The blocker holds the only place, so these two can start only because a cancelled waiting
  // operation is handed over without regard to the limit.
  held->cancel();
  block->cancel();
  ASSERT_TRUE(log.waitForCount(2));
  EXPECT_EQ(log.items()[1], "held cancelled");
  // This block logs nothing, so the test waits on the operation itself; the inherited start() sees
  // the cancellation and finishes it without calling main().
  block->waitUntilFinished();
  EXPECT_FALSE(blockRan.load());
  EXPECT_TRUE(blocker->isExecuting());
  blocker->finish();
  queue.waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, CancelAllCancelsWaitingAndRunning) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Log log;
  auto a = std::make_shared<HeldOperation>("a", log);
  auto b = std::make_shared<HeldOperation>("b", log);
  queue.addOperation(a);
  ASSERT_TRUE(log.waitForCount(1));
  queue.addOperation(b);
  // Works on a snapshot that lists waiting operations first, so `b` is cancelled before `a`. For
  // the running `a` this only sets its flag, and it keeps its place until the test finishes it.
  queue.cancelAllOperations();
  ASSERT_TRUE(log.waitForCount(2));
  EXPECT_EQ(log.items()[1], "b cancelled");
  EXPECT_TRUE(a->isCancelled());
  a->finish();
  queue.waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, OperationFinishedWhileWaitingIsNeverStarted) {
  OperationQueue queue;
  // Guarantees that `a` is still waiting when it finishes; otherwise a worker could have started
  // it first.
  queue.setSuspended(true);
  Log log;
  auto a = std::make_shared<HeldOperation>("a", log);
  queue.addOperation(a);
  a->finish();
  // Exact without polling: the queue's observer runs on this thread inside finish() and has
  // removed the entry when the call returns.
  EXPECT_EQ(queue.operationCount(), 0u);
  queue.setSuspended(false);
  // Gives the test a start to wait for: `a` stood ahead of it in the queue and would have been
  // handed over first.
  queue.addOperation(std::make_shared<HeldOperation>("b", log));
  ASSERT_TRUE(log.waitForCount(1));
  EXPECT_EQ(log.items(), std::vector<std::string>{"b"});
}

TEST(Operation, SynchronousStartAnnouncesEveryChangeBeforeAndAfter) {
  Log log;
  auto op = std::make_shared<platform::BlockOperation>([&] { log.add("main"); });
  // Reads the state from inside the announcement, which works because no lock of the operation is
  // held then. A "will" entry therefore shows the old value and a "did" entry the new one.
  op->addObserver([&](Operation& o, std::string_view key, bool prior) {
    log.add(std::string(prior ? "will " : "did ") + std::string(key) + "=" +
            (key == Operation::kExecutingKey ? std::to_string(o.isExecuting())
                                             : std::to_string(o.isFinished())));
  });
  int completions = 0;
  // A plain int is enough, as start() runs the block on this very thread.
  op->setCompletionBlock([&] { ++completions; });
  EXPECT_FALSE(op->isAsynchronous());
  op->start();
  op->start();  // a second start of a finished operation does nothing
  EXPECT_EQ(log.items(),
            (std::vector<std::string>{"will isExecuting=0", "did isExecuting=1", "main",
                                      "will isExecuting=1", "did isExecuting=0",
                                      "will isFinished=0", "did isFinished=1"}));
  EXPECT_EQ(completions, 1);
  op->waitUntilFinished();
}

TEST(Operation, CancelledBeforeStartFinishesWithoutExecuting) {
  Log log;
  auto op = std::make_shared<platform::BlockOperation>([&] { log.add("main"); });
  op->addObserver([&](Operation&, std::string_view key, bool prior) {
    if (!prior) log.add(std::string(key));
  });
  op->cancel();
  EXPECT_TRUE(op->isCancelled());
  op->start();
  EXPECT_TRUE(op->isFinished());
  // No executing key appears in between: the operation went from cancelled to finished without
  // ever counting as executing.
  EXPECT_EQ(log.items(), (std::vector<std::string>{"isCancelled", "isFinished"}));
}

TEST(OperationQueue, DestroyingTheQueueDropsWaitingOperations) {
  std::atomic<bool> ran{false};
  auto op = std::make_shared<platform::BlockOperation>([&] { ran = true; });
  {
    OperationQueue queue;
    // Keeps the operation in the waiting list, so the destructor drops it from there and no pool
    // job is ever made for it.
    queue.setSuspended(true);
    queue.addOperation(op);
    queue.setQualityOfService(platform::QualityOfService::utility);
    EXPECT_EQ(queue.qualityOfService(), platform::QualityOfService::utility);
  }
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(op.use_count(), 1);
}

TEST(OperationQueue, CancelledWhileSuspendedStartsAheadOfTheOthersOnResume) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  queue.setSuspended(true);
  Log log;
  std::vector<std::shared_ptr<HeldOperation>> ops;
  for (const char* name : {"a", "b", "c"}) {
    ops.push_back(std::make_shared<HeldOperation>(name, log));
    queue.addOperation(ops.back());
  }
  // While the queue is suspended the cancellation is only noted: all three still wait, and none
  // runs.
  ops[2]->cancel();
  EXPECT_EQ(queue.operationCount(), 3u);
  EXPECT_EQ(queue.runningOperationCount(), 0u);
  // Cancelled operations are handed over before the normal schedule resumes. `c` counts as running
  // until it has finished, so with a limit of 1 `a` follows once `c` is done.
  queue.setSuspended(false);
  // c finishes at once without taking a's place; b still waits for a.
  ASSERT_TRUE(log.waitForCount(2));
  auto items = log.items();
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"a", "c cancelled"}));
  EXPECT_TRUE(eventually([&] { return queue.operationCount() == 2; }));
  // Waiting operations come first in this list, so `b` stands before the running `a` although it
  // was added later.
  EXPECT_EQ(queue.operations(), (std::vector<std::shared_ptr<Operation>>{ops[1], ops[0]}));
  ops[0]->finish();
  ASSERT_TRUE(log.waitForCount(3));
  EXPECT_EQ(log.items()[2], "b");
  ops[1]->finish();
  queue.waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, ManyOperationsStartInOrderWithinTheLimitAsTheLimitChanges) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(3);
  queue.setSuspended(true);
  Log log;
  constexpr std::size_t kCount = 2000;
  std::vector<std::shared_ptr<HeldOperation>> ops;
  for (std::size_t i = 0; i < kCount; ++i) {
    ops.push_back(std::make_shared<HeldOperation>(std::to_string(i), log));
    queue.addOperation(ops.back());
  }
  queue.addOperation(ops[5]);  // already in the queue: nothing
  EXPECT_EQ(queue.operationCount(), kCount);
  queue.setSuspended(false);
  std::size_t limit = 3, finished = 0;
  std::vector<bool> done(kCount);
  while (finished < kCount) {
    if (finished == 100) queue.setMaxConcurrentOperationCount(limit = 7);
    // The number that must have started by now: 3 at the beginning, and 107 once 100 are finished
    // and the limit is 7, which leaves 107 - 100 = 7 running. Near the end it stops at `kCount`.
    std::size_t started = std::min(kCount, finished + limit);
    ASSERT_TRUE(log.waitForCount(started));
    EXPECT_EQ(log.items().size(), started);
    EXPECT_EQ(queue.runningOperationCount(), started - finished);
    // What has started is always the first operations added, whichever of them finished first:
    // here the one that started last.
    std::size_t last = 0;
    for (const auto& item : log.items()) last = std::max<std::size_t>(last, std::stoul(item));
    // Exactly `started` entries with the highest index at `started - 1` mean that the first ones
    // added have started, with no gap.
    ASSERT_EQ(last, started - 1);
    // Finishes the newest one still running. In the first round that is 2, which lets 3 in, and
    // then 3 itself; 0 and 1 stay running until nothing newer is left, so old operations hold
    // their places while new ones pass through.
    for (std::size_t i = started; i-- > 0;) {
      if (!done[i]) {
        done[i] = true;
        ops[i]->finish();
        ++finished;
        break;
      }
    }
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue.operationCount(), 0u);
}

namespace {

// Remembers the thread its start() ran on; finishes inside start() when `finishAtOnce`.
class ThreadRecordingOperation : public HeldOperation {
 public:
  ThreadRecordingOperation(std::string name, Log& log, bool finishAtOnce)
      : HeldOperation(std::move(name), log), finishAtOnce_(finishAtOnce) {}
  void start() override {
    startedOn = std::this_thread::get_id();
    HeldOperation::start();
    // Finishing here happens inside the start() that the queue called, the case in which the queue
    // must pass the successor to a worker.
    if (finishAtOnce_) finish();
  }
  std::thread::id startedOn;  // written before the log entry, read after it

 private:
  bool finishAtOnce_;
};

// Finishes `op` on a thread of its own; returns that thread's id.
// Finishes `op` on a thread of its own. The thread stays until the finisher goes, so that no
// thread started meanwhile can be given its id.
class Finisher {
 public:
  // Returns only after op.finish() has come back. An operation that the queue starts on the
  // finishing thread has thus already been through its start() by then.
  explicit Finisher(HeldOperation& op)
      : thread_([this, &op] {
          op.finish();
          std::unique_lock<std::mutex> lock(mutex_);
          finished_ = true;
          cv_.notify_all();
          cv_.wait(lock, [this] { return released_; });
        }) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return finished_; });
  }
  // Lets the thread go and joins it before the members it uses are destroyed.
  ~Finisher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;  // (mutex_)
  bool released_ = false;  // (mutex_)
  // Declared last, so the mutex, the condition variable and both flags exist before the thread
  // that uses them starts.
  std::thread thread_;
};

}  // namespace

TEST(OperationQueue, TheNextOperationStartsWhereTheLastFinishedWhenAsked) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    OperationQueue queue("finishing");
    queue.setMaxConcurrentOperationCount(1);
    queue.setStartsNextOnFinishingThread(on);
    Log log;
    auto a = std::make_shared<ThreadRecordingOperation>("a", log, false);
    auto b = std::make_shared<ThreadRecordingOperation>("b", log, true);
    auto c = std::make_shared<ThreadRecordingOperation>("c", log, false);
    std::thread::id dOn;
    auto d = std::make_shared<platform::BlockOperation>([&] {
      dOn = std::this_thread::get_id();
      log.add("d");
    });
    for (std::shared_ptr<Operation> op :
         {std::shared_ptr<Operation>(a), std::shared_ptr<Operation>(b),
          std::shared_ptr<Operation>(c), std::shared_ptr<Operation>(d)})
      queue.addOperation(op);
    ASSERT_TRUE(log.waitForCount(1));

    // With the setting on, this thread finishes `a`, finds `b` asynchronous and nothing waiting in
    // the pool, and starts it itself. With it off, `b` goes to a worker.
    Finisher first(*a);
    const std::thread::id finisher = first.id();
    // Three entries come from one finish: `b` ends within its own start() and so frees the place
    // for `c`.
    ASSERT_TRUE(log.waitForCount(3));
    EXPECT_EQ(b->startedOn == finisher, on);
    // b finished inside its own start(): c is handed to a worker rather than nested in it.
    EXPECT_TRUE(c->startedOn != finisher);

    Finisher second(*c);
    const std::thread::id secondFinisher = second.id();
    ASSERT_TRUE(log.waitForCount(4));
    // A synchronous operation would hold the finishing thread for its whole main(): a worker runs
    // it.
    EXPECT_TRUE(dOn != secondFinisher);
    // `d` logs from inside its main(), before its operation is finished, so the log count alone
    // does not mean that the queue is empty.
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.items(), (std::vector<std::string>{"a", "b", "c", "d"}));
  }
}
