// Waiting for what the main loop makes true: `turnMainLoop` runs the main thread's loop between
// the checks of `testsupport::eventually` (tests/support/eventually.h).
//
// Threads: main thread only (platform::MainLoop).
#pragma once

#include <chrono>
#include <utility>

#include "platform/engine/main_loop.h"

namespace testsupport {

// Runs one iteration of the main loop, waiting at most `most` (and 10 ms) for something to
// dispatch, so that the condition is checked again after each dispatch.
inline void turnMainLoop(std::chrono::milliseconds most) {
  bool turned = false;
  platform::MainLoop::runUntil([&] { return std::exchange(turned, true); }, most);
}

}  // namespace testsupport
