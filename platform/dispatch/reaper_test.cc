#include "platform/dispatch/reaper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/dispatch/semaphore.h"
#include "tests/support/threads.h"

using namespace std::chrono_literals;

namespace {

// Allocations fail on a thread while this is set, to show that a hand-over needs no memory.
thread_local bool tFailAllocations = false;

}  // namespace

// The test's own allocator; GCC cannot tell that free() here matches the malloc() below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (tFailAllocations) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using testsupport::noThreadNamedWithin;

TEST(Reaper, DestroysAQueueLetGoOnItsOwnThread) {
  auto* q = new platform::DispatchQueue("reap.own");
  platform::Semaphore handed;
  q->async([q, &handed] {
    auto ticket = platform::Reaper::ticket();
    platform::Reaper::destroy(std::unique_ptr<platform::DispatchQueue>(q), ticket);
    EXPECT_TRUE(ticket.empty());
    handed.signal();
  });
  ASSERT_TRUE(handed.waitFor(5s));
  platform::Reaper::waitUntilIdle();
  EXPECT_TRUE(noThreadNamedWithin("reap.own", 5000ms));
  // The reaper's own thread ends once it has nothing left.
  EXPECT_TRUE(noThreadNamedWithin("reaper", 5000ms));
}

// The last holder goes on the queue's own thread, and from another thread (as a transfer thread
// would): work posted before the hand-over still runs, then the queue is joined.
TEST(Reaper, LetsGoOfAQueueOnceItHasRunWhatItHeld) {
  for (bool onOwnThread : {true, false}) {
    SCOPED_TRACE(onOwnThread ? "on its own thread" : "on another thread");
    auto q = std::make_shared<platform::DispatchQueue>("reap.drain");
    platform::Semaphore gate, handed;
    std::atomic<int> ran{0};
    q->async([&] { gate.wait(); });
    for (int i = 0; i < 20; ++i) q->async([&] { ++ran; });
    auto handOver = [&, ticket = platform::Reaper::ticket()]() mutable {
      platform::Reaper::releaseWhenDrained(std::move(q), ticket);
      handed.signal();
    };
    if (onOwnThread) {
      // Posted behind the work above; the gate keeps everything waiting until it is handed over.
      q->async([&] { handOver(); });
      for (int i = 0; i < 20; ++i) q->async([&] { ++ran; });
      gate.signal();
    } else {
      handOver();
      gate.signal();
    }
    ASSERT_TRUE(handed.waitFor(5s));
    platform::Reaper::waitUntilIdle();
    EXPECT_EQ(ran.load(), onOwnThread ? 40 : 20);
    EXPECT_TRUE(noThreadNamedWithin("reap.drain", 5000ms));
  }
}

// With no memory at all, handing over still takes the queue (no marker can be posted and no
// thread started), and the next wait lets go of it.
TEST(Reaper, HandingOverNeedsNoMemory) {
  auto q = std::make_shared<platform::DispatchQueue>("reap.nomem");
  std::atomic<int> ran{0};
  q->sync([&] { ++ran; });
  auto ticket = platform::Reaper::ticket();
  tFailAllocations = true;
  platform::Reaper::releaseWhenDrained(std::move(q), ticket);
  tFailAllocations = false;
  EXPECT_TRUE(ticket.empty());
  platform::Reaper::waitUntilIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(noThreadNamedWithin("reap.nomem", 5000ms));
}

}  // namespace
