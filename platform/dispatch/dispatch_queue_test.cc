/*
 * Exercises the queue's order and nested sync, the semaphore's counting and the single run of
 * Once, with real threads.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/dispatch/semaphore.h"

using namespace std::chrono_literals;

TEST(DispatchQueue, RunsWorkInOrderOnOneThread) {
  platform::DispatchQueue q("test.serial");
  std::vector<int> seen;
  std::thread::id tid;
  platform::Semaphore done;
  for (int i = 0; i < 100; ++i) {
    q.async([&, i] {
      // Written and read without a lock, because the items share one thread and item 0 runs first.
      if (i == 0) tid = std::this_thread::get_id();
      EXPECT_EQ(tid, std::this_thread::get_id());
      EXPECT_TRUE(q.isCurrent());
      seen.push_back(i);
      if (i == 99) done.signal();
    });
  }
  ASSERT_TRUE(done.waitFor(5s));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  int v = 0;
  q.sync([&] {
    v = 1;
    // Already on the queue, so this runs in place; posting and waiting would block its only
    // thread.
    q.sync([&] { v = 2; });
  });
  EXPECT_EQ(v, 2);
}

TEST(Semaphore, DeadlinePassesWithoutSignal) {
  platform::Semaphore s;
  EXPECT_FALSE(s.waitFor(20ms));
  s.signal();
  s.signal();
  // Two stored signals satisfy two waits, and the third times out.
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_FALSE(s.waitFor(0ms));
}

TEST(Once, RunsTheInitialiserOnce) {
  platform::Once once;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { once.run([&] { ++n; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(n.load(), 1);
}
