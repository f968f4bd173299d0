#include "platform/media/gst_media_engine.h"

namespace platform {

// The GStreamer players and items follow in the next change.
std::shared_ptr<MediaEngine> makeGstMediaEngine(GstMediaEngineOptions) {
  return nullptr;
}

}  // namespace platform
