#include "platform/media/gst_threads.h"

#include <atomic>
#include <mutex>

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

}  // namespace media_detail
}  // namespace platform
