// Waiting in a test for something that other threads, the main loop or a peer make true: the
// condition is checked until it holds or a deadline passes, never after a fixed sleep.
//
// Threads: `eventually` runs on the calling thread and checks the condition there; with
// `turnMainLoop` (tests/support/main_loop_turn.h) the calling thread must be the main thread, whose
// loop then runs between the checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string_view>
#include <thread>

namespace testsupport {

// The time a wait takes at most when the test names none: long enough for a sanitizer build on a
// busy machine; it only delays the report of a failure.
inline constexpr std::chrono::milliseconds kWaitDeadline{30'000};

// What the waiting thread does between two checks, for at most the time given.
using BetweenChecks = std::function<void(std::chrono::milliseconds most)>;

// The default between two checks: a rest of a few milliseconds.
inline void rest(std::chrono::milliseconds most) {
  std::this_thread::sleep_for(std::min(most, std::chrono::milliseconds(5)));
}

// Checks `condition` until it holds or `timeout` passes, and once more at the deadline; returns
// whether it held. Free of GoogleTest, for the test origin's own waits.
inline bool holdsWithin(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                        const BetweenChecks& between = rest) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return condition();
    between(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

// `holdsWithin` for tests: the result converts to bool (whether the condition held) and, in
// EXPECT_TRUE/ASSERT_TRUE, says what was awaited (`what` when given, else the place of the call)
// and for how long.
inline ::testing::AssertionResult eventually(
    const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWaitDeadline,
    const BetweenChecks& between = rest, std::string_view what = {},
    std::source_location where = std::source_location::current()) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const bool held = holdsWithin(condition, timeout, between);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  auto result = held ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
  if (!what.empty())
    result << what;
  else
    result << "the condition awaited at "
           << std::filesystem::path(where.file_name()).filename().string() << ":" << where.line();
  if (held) return result << " held after " << waited << " ms";
  return result << " did not hold within " << timeout.count() << " ms";
}

}  // namespace testsupport
