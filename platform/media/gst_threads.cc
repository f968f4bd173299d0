#include "platform/media/gst_threads.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/media/url_source.h"

namespace platform {

namespace {

// Pipelines made and not yet finalised; the last may be finalised on any thread.
constinit std::atomic<int> gLivePipelines{0};

// GLib's limit of idle pool threads kept for reuse, while the threads are ended (-1: not ended).
std::mutex gLimitMutex;
gint gKeptIdleThreads = -1;  // (gLimitMutex)

void pipelineFinalised(gpointer, GObject*) {
  --gLivePipelines;
}

// The streaming threads that have entered a task since the last teardown (their ids).
std::mutex gStreamingMutex;
std::set<pid_t> gStreamingThreads;  // (gStreamingMutex)

bool threadRuns(pid_t tid) {
  std::error_code ec;
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec);
}

// Waits (a second at most) until the streaming threads seen have ended: with no pipeline left
// none runs a task, and a thread that returns from its last one ends as it finds that the pool
// keeps no idle threads. GLib offers no join for its pool's threads.
void waitForStreamingThreads() {
  std::set<pid_t> threads;
  {
    std::lock_guard lock(gStreamingMutex);
    threads.swap(gStreamingThreads);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (pid_t tid : threads) {
    while (threadRuns(tid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// GStreamer's default system clock runs a thread of its own ("GstSystemClock") from the first
// wait on it that does not block (demuxers and sinks schedule with such waits) until the clock
// is disposed, and GStreamer keeps that clock for the life of the process. With no pipeline
// left nothing else holds it: letting go of it as the default disposes it and joins its thread;
// the next pipeline is given a new one.
void endSystemClockThread() {
  gst_system_clock_set_default(nullptr);
}

}  // namespace

bool endMediaThreads() {
  if (gLivePipelines.load() != 0) return false;
  endUrlSourceSession();
  if (!gst_is_initialized()) return true;
  // Waits for the task pool's threads (no pipeline runs a task) and makes a fresh pool.
  gst_task_cleanup_all();
  // The pool threads that GLib keeps for reuse end, and so does a thread that is still on its way
  // back from a finished task.
  {
    std::lock_guard<std::mutex> lock(gLimitMutex);
    if (gKeptIdleThreads < 0) gKeptIdleThreads = g_thread_pool_get_max_unused_threads();
    g_thread_pool_set_max_unused_threads(0);
  }
  g_thread_pool_stop_unused_threads();
  waitForStreamingThreads();
  endSystemClockThread();
  return true;
}

namespace media_detail {

void trackPipeline(GstElement* pipeline) {
  ++gLivePipelines;
  g_object_weak_ref(G_OBJECT(pipeline), pipelineFinalised, nullptr);
  std::lock_guard<std::mutex> lock(gLimitMutex);
  if (gKeptIdleThreads >= 0) {
    g_thread_pool_set_max_unused_threads(gKeptIdleThreads);
    gKeptIdleThreads = -1;
  }
}

void noteStreamingThread() {
  const pid_t tid = gettid();
  std::lock_guard lock(gStreamingMutex);
  gStreamingThreads.insert(tid);
}

}  // namespace media_detail
}  // namespace platform
