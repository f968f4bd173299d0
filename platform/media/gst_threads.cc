#include "platform/media/gst_threads.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/engine/main_loop.h"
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

// Starts and stops under way (startPipelineAsync, stopPipelineAsync): each thread counts itself out
// under the lock as its last step, and is joined by the next stop or wait that finds it so.
struct Stops {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
  std::vector<std::pair<std::thread, std::shared_ptr<bool>>> threads;  // with their end flags

  // Takes the threads that have ended (under the lock), to be joined outside it.
  std::vector<std::thread> takeEnded() {
    std::vector<std::thread> ended;
    for (auto it = threads.begin(); it != threads.end();) {
      if (*it->second) {
        ended.push_back(std::move(it->first));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    return ended;
  }
};
Stops& stops();

// At exit: the stopping threads that have ended are joined, the others let go of.
void joinStopsAtExit() {
  Stops& s = stops();
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(s.mutex);
    ended = s.takeEnded();
    for (auto& [thread, flag] : s.threads) thread.detach();
    s.threads.clear();
  }
  for (auto& t : ended) t.join();
}

Stops& stops() {
  // Never destroyed: a stopping thread may outlive exit's turn.
  static Stops* s = [] {
    auto* made = new Stops();
    std::atexit(joinStopsAtExit);
    return made;
  }();
  return *s;
}

}  // namespace

bool waitForStoppedPipelines(std::chrono::milliseconds timeout) {
  Stops& s = stops();
  std::vector<std::thread> ended;
  bool none = false;
  {
    std::unique_lock lock(s.mutex);
    none = s.done.wait_for(lock, timeout, [&] { return s.running == 0; });
    ended = s.takeEnded();
  }
  for (auto& t : ended) t.join();
  return none;
}

bool endMediaThreads() {
  waitForStoppedPipelines(std::chrono::seconds(10));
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

namespace {

// Runs `work` on a new thread counted as a change under way (see Stops).
void launch(std::function<void()> work) {
  Stops& s = stops();
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(s.mutex);
    ++s.running;
    auto flag = std::make_shared<bool>(false);
    s.threads.emplace_back(std::thread([work = std::move(work), flag, &s] {
                             work();
                             std::lock_guard ending(s.mutex);
                             *flag = true;
                             --s.running;
                             s.done.notify_all();
                           }),
                           flag);
    ended = s.takeEnded();
  }
  for (auto& t : ended) t.join();
}

void stopNow(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace

struct PipelineStart {
  std::mutex mutex;
  bool running = true;              // (mutex)
  GstElement* stopAfter = nullptr;  // (mutex) the reference of a stop that came first
};

std::shared_ptr<PipelineStart> startPipelineAsync(GstElement* pipeline,
                                                  std::function<void(GstStateChangeReturn)> done) {
  auto start = std::make_shared<PipelineStart>();
  gst_object_ref(pipeline);
  launch([pipeline, start, done = std::move(done)] {
    const GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PAUSED);
    GstElement* stop = nullptr;
    {
      std::lock_guard lock(start->mutex);
      start->running = false;
      stop = std::exchange(start->stopAfter, nullptr);
    }
    if (stop) {
      stopNow(stop);
    } else {
      runOnMain([done, result] { done(result); });
    }
    gst_object_unref(pipeline);
  });
  return start;
}

void stopPipelineAsync(GstElement* pipeline, const std::shared_ptr<PipelineStart>& start) {
  if (!pipeline) return;
  if (start) {
    std::lock_guard lock(start->mutex);
    if (start->running) {
      // GStreamer's state lock orders two changes, not their callers: the start's thread stops
      // the pipeline once its own change has returned.
      start->stopAfter = pipeline;
      // Its sources wait for their answers no more: the start ends at once.
      abandonUrlSources(pipeline);
      return;
    }
  }
  launch([pipeline] { stopNow(pipeline); });
}

}  // namespace media_detail
}  // namespace platform
