// The main run loop: the process's main thread running GLib's default main context. Method
// calls, replies, event sinks, views, windows and the application object all live on it.
//
// The main thread is the thread that loaded this library (the process's initial thread).
//
// Threads: `runOnMain`, `runOnMainAfter`, `isMainThread` and `MainLoop::quit` may be called from
// any thread; `MainLoop::run` and `MainLoop::runUntil` only on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

typedef struct _GMainContext GMainContext;

namespace platform {

// Posts fn to the main thread. Tasks run one at a time in the order posted, always later (never
// inside the call, even when made on the main thread).
void runOnMain(std::function<void()> fn);
// Runs fn on the main thread once `delay` has passed.
void runOnMainAfter(std::chrono::milliseconds delay, std::function<void()> fn);
bool isMainThread();

class MainLoop {
 public:
  // GLib's default main context, which the main thread runs.
  static GMainContext* context();
  // Runs the main context until quit() is called.
  static void run();
  // Makes the innermost run() return after the task running now. Any thread.
  static void quit();
  // Runs the main context until done() is true (checked after each dispatch and at least every
  // 10 ms) or the deadline passes; returns done()'s last answer. For tests and the host.
  static bool runUntil(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration timeout);
  // Dispatches what is ready now without blocking.
  static void drain();
  // Runs the main context until nothing is ready and no work posted with runOnMain or
  // runOnMainAfter is still due (true), or `timeout` passes (false): at exit, after the engines
  // are torn down (which joins the plugins' threads), the work those threads posted to the main
  // thread as they stopped runs and lets go of what it holds.
  static bool settle(std::chrono::steady_clock::duration timeout);
};

// A misuse of the engine's thread or reply rules: the message goes to standard error and the
// process aborts, so tests catch it. Active wherever VN_DEBUG_CHECKS is defined.
[[noreturn]] void debugReport(std::string_view message);
// Reports `what` when called off the main thread (with VN_DEBUG_CHECKS).
void checkMainThread(std::string_view what);

}  // namespace platform
