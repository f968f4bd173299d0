/*
 * Feeds work from any thread into GLib's default main context and offers several ways to pump that
 * context. Immediate tasks share one locked queue emptied by a single GLib source, while each
 * delayed task has its own timeout source and is counted in gTimersDue. settle reads both to
 * decide whether anything is still owed. Nested run calls are kept on a stack so that quit can
 * stop the innermost.
 */
#include "platform/engine/main_loop.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The thread that loaded the library: the process's initial thread.
const std::thread::id gMainThread = std::this_thread::get_id();

struct TaskQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  // True from the moment a drain source is requested until it takes its batch, so at most one is
  // outstanding.
  bool scheduled = false;
};

TaskQueue& queue() {
  static TaskQueue* q = new TaskQueue;  // never destroyed: tasks may be posted during exit
  return *q;
}

gboolean drainTasks(gpointer) {
  TaskQueue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    // Taking the whole batch and releasing the lock lets tasks post more work without deadlock.
    // Such posts find `scheduled` false and get a new source, so they run in a later dispatch.
    batch.swap(q.tasks);
    q.scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

struct Timer {
  std::function<void()> fn;
};

// Timers of runOnMainAfter that have not fired (or been dropped) yet.
constinit std::atomic<int> gTimersDue{0};

gboolean fireTimer(gpointer data) {
  static_cast<Timer*>(data)->fn();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, fired or not. The count drops only after the
// function and its captures are gone.
void deleteTimer(gpointer data) {
  delete static_cast<Timer*>(data);
  --gTimersDue;
}

// Whether work posted with runOnMain or runOnMainAfter has yet to run.
bool postedWorkDue() {
  if (gTimersDue.load() > 0) return true;
  TaskQueue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.scheduled || !q.tasks.empty();
}

// The innermost running loop is last.
struct LoopStack {
  std::mutex mutex;
  std::vector<GMainLoop*> loops;
};

LoopStack& loops() {
  static LoopStack* s = new LoopStack;
  return *s;
}

}  // namespace

bool isMainThread() {
  return std::this_thread::get_id() == gMainThread;
}

void runOnMain(std::function<void()> fn) {
  TaskQueue& q = queue();
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.tasks.push_back(std::move(fn));
    // Only the first post of a batch attaches a source: 100 posts before a drain need just one.
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority; this puts tasks level with timers.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drainTasks, nullptr, nullptr);
    g_source_attach(source, nullptr);
    // The context keeps its own reference once the source is attached.
    g_source_unref(source);
  }
}

void runOnMainAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* timer = new Timer{std::move(fn)};
  ++gTimersDue;
  // A negative delay is treated as zero, since the cast to unsigned would make it huge.
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count() < 0 ? 0 : delay.count()));
  g_source_set_callback(source, fireTimer, timer, deleteTimer);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

GMainContext* MainLoop::context() {
  return g_main_context_default();
}

void MainLoop::run() {
  checkMainThread("MainLoop::run");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard<std::mutex> lock(loops().mutex);
    loops().loops.push_back(loop);
  }
  g_main_loop_run(loop);
  {
    std::lock_guard<std::mutex> lock(loops().mutex);
    // Removed under the lock before the unref, so quit cannot reach a freed loop.
    std::erase(loops().loops, loop);
  }
  g_main_loop_unref(loop);
}

void MainLoop::quit() {
  std::lock_guard<std::mutex> lock(loops().mutex);
  // Does nothing when no run is active.
  if (!loops().loops.empty()) g_main_loop_quit(loops().loops.back());
}

bool MainLoop::runUntil(const std::function<bool()>& done,
                        std::chrono::steady_clock::duration timeout) {
  checkMainThread("MainLoop::runUntil");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* ctx = context();
  while (!done()) {
    // Asks once more, as the condition may have become true since the last check.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wake at least every 10 ms to look at the condition and the deadline.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    g_main_context_iteration(ctx, TRUE);
    // Other work may have woken the loop first, leaving the tick attached.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

void MainLoop::drain() {
  checkMainThread("MainLoop::drain");
  while (g_main_context_iteration(context(), FALSE)) {
  }
}

bool MainLoop::settle(std::chrono::steady_clock::duration timeout) {
  checkMainThread("MainLoop::settle");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  GMainContext* ctx = context();
  for (;;) {
    if (Clock::now() >= deadline) return false;
    if (g_main_context_pending(ctx)) {
      g_main_context_iteration(ctx, FALSE);
      continue;
    }
    // Nothing is ready, but a timer may still be pending.
    if (!postedWorkDue()) return true;
    // A timer is due later: wait up to 10 ms for something to become ready.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
}

void debugReport(std::string_view message) {
  // The length is passed because a string_view need not end in a null character.
  std::fprintf(stderr, "engine: programming error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

void checkMainThread(std::string_view what) {
#ifdef VN_DEBUG_CHECKS
  if (!isMainThread()) debugReport(std::string(what) + " called off the main thread");
#else
  (void)what;
#endif
}

}  // namespace platform
