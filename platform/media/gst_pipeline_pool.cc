#include "platform/media/gst_pipeline_pool.h"

#include <utility>

#include "platform/media/gst_error_watch.h"

namespace platform::media_detail {

GstObjectPtr<GstElement> PipelinePool::take() {
  if (!idle_.empty()) {
    GstObjectPtr<GstElement> pipeline = std::move(idle_.back());
    idle_.pop_back();
    return pipeline;
  }
  auto pipeline = adoptFloating(gst_element_factory_make("playbin", nullptr));
  if (pipeline) watchPipelineErrors(pipeline.get());
  return pipeline;
}

void PipelinePool::give(GstObjectPtr<GstElement> pipeline) {
  if (!pipeline || idle_.size() >= kMaxIdle) return;
  GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline.get(), &state, &pending, 0);
  if (state != GST_STATE_NULL || pending != GST_STATE_VOID_PENDING) return;
  idle_.push_back(std::move(pipeline));
}

}  // namespace platform::media_detail
