/*
 * Hands out the playbin returned last, or makes one when none is idle. Each pool is listed for as
 * long as it lives, so that releaseAllIdle can reach it; an idle playbin still counts as a living
 * pipeline and would make endMediaThreads refuse.
 */
#include "platform/media/gst_pipeline_pool.h"

#include <utility>

#include "platform/media/gst_error_watch.h"
#include "platform/media/gst_threads.h"

namespace platform::media_detail {

namespace {
// Every pool alive, so that the engine's threads can be ended with no idle playbin left.
std::vector<PipelinePool*>& livePools() {
  static std::vector<PipelinePool*> pools;
  return pools;
}
}  // namespace

PipelinePool::PipelinePool() {
  livePools().push_back(this);
}

PipelinePool::~PipelinePool() {
  std::erase(livePools(), this);
}

void PipelinePool::releaseAllIdle() {
  for (PipelinePool* pool : livePools()) pool->idle_.clear();
}

GstObjectPtr<GstElement> PipelinePool::take() {
  if (!idle_.empty()) {
    GstObjectPtr<GstElement> pipeline = std::move(idle_.back());
    idle_.pop_back();
    return pipeline;
  }
  auto pipeline = adoptFloating(gst_element_factory_make("playbin", nullptr));
  if (pipeline) {
    trackPipeline(pipeline.get());
    watchPipelineErrors(pipeline.get());
  }
  return pipeline;
}

void PipelinePool::give(GstObjectPtr<GstElement> pipeline) {
  if (!pipeline || idle_.size() >= kMaxIdle) return;
  GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  // The zero timeout asks without waiting: a playbin still changing state is released instead of
  // kept.
  gst_element_get_state(pipeline.get(), &state, &pending, 0);
  if (state != GST_STATE_NULL || pending != GST_STATE_VOID_PENDING) return;
  idle_.push_back(std::move(pipeline));
}

}  // namespace platform::media_detail
