// A media engine makes players and items. Two engines exist: GStreamer (gst_media_engine.h),
// the default, and a scripted fake for tests (fake_media_engine.h). Items and players of one
// engine work only with each other: an item of another engine fails when made current.
//
// Threads: main thread only, like the objects it makes.
#pragma once

#include <memory>

#include "platform/media/media_asset.h"
#include "platform/media/media_item.h"
#include "platform/media/media_player.h"

namespace platform {

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;

  virtual std::shared_ptr<MediaPlayer> makePlayer() = 0;
  virtual std::shared_ptr<MediaItem> makeItem(std::shared_ptr<MediaAsset> asset) = 0;

  // The engine that code without a choice of its own uses: the GStreamer engine, made on first
  // use, unless another was set.
  static std::shared_ptr<MediaEngine> shared();
  // Replaces the shared engine (tests: a FakeMediaEngine); none puts back the default. Objects
  // made before keep working with the engine that made them.
  static void setShared(std::shared_ptr<MediaEngine> engine);
};

}  // namespace platform
