// The flow regulator under real threads: a source that stops while it is paused and a
// sink that drains, both regulating after every change, never leave the source paused with
// nothing left for the sink (which would hang the relay), and pauses and resumes alternate.
#include "platform/dispatch/flow_regulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

TEST(FlowRegulator, SourceAndSinkOnTwoThreadsNeverStallAndChangesAlternate) {
  constexpr long kTotal = 4'000'000;
  FlowRegulator flow(1000, 250);
  std::atomic<long> queue{0};
  std::atomic<bool> sourcePaused{false};
  std::atomic<bool> repeated{false};
  std::atomic<int> pauses{0};
  std::atomic<bool> stuck{false};
  auto queued = [&] { return static_cast<std::size_t>(queue.load()); };
  auto apply = [&](bool pause) {
    if (sourcePaused.exchange(pause) == pause) repeated = true;
    if (pause) ++pauses;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto late = [&] {
    if (std::chrono::steady_clock::now() < deadline) return false;
    stuck = true;
    return true;
  };

  std::thread source([&] {
    for (long produced = 0; produced < kTotal && !stuck;) {
      if (sourcePaused.load()) {
        if (late()) break;
        std::this_thread::yield();
        continue;
      }
      queue += 64;
      produced += 64;
      flow.regulate(queued, apply);
    }
  });
  std::thread sink([&] {
    for (long consumed = 0; consumed < kTotal && !stuck;) {
      long now = queue.load();
      if (now == 0) {
        if (late()) break;
        std::this_thread::yield();
        continue;
      }
      long take = std::min(now, 100L);
      queue -= take;
      consumed += take;
      flow.regulate(queued, apply);
    }
  });
  source.join();
  sink.join();

  EXPECT_FALSE(stuck) << "the source stayed paused with the queue at " << queue.load();
  EXPECT_FALSE(repeated) << "a pause or a resume was applied twice in a row";
  EXPECT_GT(pauses.load(), 0) << "the sink never fell behind: nothing was regulated";
  EXPECT_EQ(queue.load(), 0);
  EXPECT_FALSE(flow.paused());
  EXPECT_FALSE(sourcePaused.load());
}

}  // namespace
}  // namespace platform
