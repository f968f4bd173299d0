/*
 * Keeps the newest decoded sample and makes RGBA pixels of it on demand. The appsink callbacks
 * pull samples and pass them on with the generation their sink was attached under; frame()
 * converts outside the lock and caches the result under the picture's serial. clear() raises the
 * generation, so a new sink has to be attached after it, not before.
 */
#include "platform/media/gst_frame_store.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <utility>

namespace platform::media_detail {
namespace {

constexpr int32_t kTimescale = 1000;

std::shared_ptr<const VideoFrame> convert(GstSample* s) {
  GstCaps* caps = gst_sample_get_caps(s);
  GstBuffer* buf = gst_sample_get_buffer(s);
  GstVideoInfo in;
  if (!caps || !buf || !gst_video_info_from_caps(&in, caps)) return nullptr;
  const int w = GST_VIDEO_INFO_WIDTH(&in), h = GST_VIDEO_INFO_HEIGHT(&in);
  if (w <= 0 || h <= 0) return nullptr;
  GstVideoInfo out;
  gst_video_info_set_format(&out, GST_VIDEO_FORMAT_RGBA, w, h);
  // Copied after gst_video_info_set_format, which resets them to defaults. The converter changes
  // neither frame rate nor interlacing, so both sides must agree on them.
  out.fps_n = in.fps_n;
  out.fps_d = in.fps_d;
  out.par_n = in.par_n;
  out.par_d = in.par_d;
  out.interlace_mode = in.interlace_mode;
  auto frame = std::make_shared<VideoFrame>();
  frame->width = w;
  frame->height = h;
  frame->stride = GST_VIDEO_INFO_PLANE_STRIDE(&out, 0);
  frame->pixels.resize(GST_VIDEO_INFO_SIZE(&out));
  if (GST_BUFFER_PTS_IS_VALID(buf)) {
    frame->presentationTime = MediaTime::withNanoseconds(GST_BUFFER_PTS(buf), kTimescale);
  }
  GstVideoFrame src;
  if (!gst_video_frame_map(&src, &in, buf, GST_MAP_READ)) return nullptr;
  // Wraps the frame's own pixels without a copy. The null notify leaves the vector as owner, so
  // `frame` must outlive `outBuf`, as the order of declaration ensures.
  GstMiniPtr<GstBuffer> outBuf(gst_buffer_new_wrapped_full(GstMemoryFlags(0), frame->pixels.data(),
                                                           frame->pixels.size(), 0,
                                                           frame->pixels.size(), nullptr, nullptr));
  GstVideoFrame dst;
  bool ok = gst_video_frame_map(&dst, &out, outBuf.get(), GST_MAP_WRITE);
  if (ok) {
    GstVideoConverter* conv = gst_video_converter_new(&in, &out, nullptr);
    if (conv) {
      gst_video_converter_frame(conv, &src, &dst);
      gst_video_converter_free(conv);
    } else {
      ok = false;
    }
    gst_video_frame_unmap(&dst);
  }
  gst_video_frame_unmap(&src);
  if (!ok) return nullptr;
  // Alpha is every fourth byte from index 3; 255 makes the picture opaque whatever the source
  // held.
  for (size_t i = 3; i < frame->pixels.size(); i += 4) frame->pixels[i] = 255;
  return frame;
}

}  // namespace

struct FrameStore::Attachment {
  std::shared_ptr<FrameStore> store;
  uint64_t generation;

  static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
    auto* a = static_cast<Attachment*>(data);
    if (GstSample* s = gst_app_sink_pull_sample(sink)) {
      a->store->putFrom(a->generation, GstMiniPtr<GstSample>(s));
    }
    return GST_FLOW_OK;
  }
  static GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer data) {
    auto* a = static_cast<Attachment*>(data);
    if (GstSample* s = gst_app_sink_pull_preroll(sink)) {
      a->store->putFrom(a->generation, GstMiniPtr<GstSample>(s));
    }
    return GST_FLOW_OK;
  }
};

void FrameStore::clear() {
  GstMiniPtr<GstSample> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    std::swap(sample_, old);
    // Makes a frame() that is still converting the dropped picture fail its serial check, so it
    // does not cache it.
    ++serial_;
  }
}

void FrameStore::putFrom(uint64_t generation, GstMiniPtr<GstSample> sample) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock that stores the sample, so no clear() can slip in between: a sink
    // attached at generation 0 is refused once clear() has made it 1.
    if (generation != generation_) return;  // `sample` goes outside the lock
    std::swap(sample_, sample);
    ++serial_;
  }
}

void FrameStore::put(GstMiniPtr<GstSample> sample) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(sample_, sample);
    ++serial_;
  }
  // The old sample goes here, outside the lock.
}

uint64_t FrameStore::currentSerial() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

std::shared_ptr<const VideoFrame> FrameStore::frame() {
  GstMiniPtr<GstSample> s;
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sample_) return nullptr;
    if (convertedSerial_ == serial_ && converted_) return converted_;
    s.reset(gst_sample_ref(sample_.get()));
    serial = serial_;
  }
  auto f = convert(s.get());
  std::lock_guard<std::mutex> lock(mutex_);
  // The picture may have changed meanwhile: if serial 5 was converted and serial_ is now 6, the
  // caller still gets 5, but it is not cached.
  if (serial == serial_) {
    converted_ = f;
    convertedSerial_ = serial;
  }
  return f;
}

void FrameStore::attach(GstElement* appsink, const std::shared_ptr<FrameStore>& store) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_preroll = Attachment::onNewPreroll;
  callbacks.new_sample = Attachment::onNewSample;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(store->mutex_);
    generation = store->generation_;
  }
  // The sink owns the attachment and deletes it through the notify; until then the attachment
  // keeps the store alive.
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new Attachment{store, generation},
                             [](gpointer d) { delete static_cast<Attachment*>(d); });
}

}  // namespace platform::media_detail
