/*
 * Keeps the process-wide engine in one slot; a read that finds it empty fills it with the
 * GStreamer engine.
 */
#include "platform/media/media_engine.h"

#include "platform/media/gst_media_engine.h"

namespace platform {

namespace {
std::shared_ptr<MediaEngine>& sharedSlot() {
  // Never deleted, so static destruction at exit does not release the engine.
  static std::shared_ptr<MediaEngine>* slot = new std::shared_ptr<MediaEngine>();
  return *slot;
}
}  // namespace

std::shared_ptr<MediaEngine> MediaEngine::shared() {
  auto& slot = sharedSlot();
  if (!slot) slot = makeGstMediaEngine();
  return slot;
}

void MediaEngine::setShared(std::shared_ptr<MediaEngine> engine) {
  sharedSlot() = std::move(engine);
}

}  // namespace platform
