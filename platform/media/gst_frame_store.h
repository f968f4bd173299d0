// The latest picture of a player: written by the video sink's streaming thread, read by player
// layers. The sample is kept as decoded and converted to RGBA only when someone asks for it (and
// once per picture).
//
// Threads: every member may be called from any thread; the store locks itself, and converts
// outside its lock.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/media/gst_holders.h"
#include "platform/media/video_frame.h"

namespace platform::media_detail {

class FrameStore {
 public:
  // Keeps `sample` (the holder's reference) as the latest picture; none clears it.
  void put(GstMiniPtr<GstSample> sample);
  // Drops the picture, and every picture that a sink attached before now puts later (the sink of
  // a pipeline that is being stopped on a thread of its own).
  void clear();
  // Counts the pictures put so far.
  uint64_t currentSerial() const;
  // The latest picture in RGBA; none without a picture or when it cannot be converted.
  std::shared_ptr<const VideoFrame> frame();

  // Makes `appsink` put every picture it prerolls or renders into `store`, until the next clear().
  static void attach(GstElement* appsink, const std::shared_ptr<FrameStore>& store);

 private:
  struct Attachment;
  // Puts `sample` unless the store has been cleared since `generation`.
  void putFrom(uint64_t generation, GstMiniPtr<GstSample> sample);

  mutable std::mutex mutex_;
  uint64_t generation_ = 0;  // clears so far
  GstMiniPtr<GstSample> sample_;
  uint64_t serial_ = 0;
  std::shared_ptr<const VideoFrame> converted_;
  uint64_t convertedSerial_ = 0;
};

}  // namespace platform::media_detail
