/*
 * Builds players and items on GStreamer behind the engine interface, and gives tests a look into
 * the pipeline. An engine settles its audio choice once, when it is made, and passes it to each
 * player.
 */
#include "platform/media/gst_media_engine.h"

#include <gst/gst.h>

#include <mutex>

#include "platform/media/gst_audio_output.h"
#include "platform/media/gst_media_item.h"
#include "platform/media/gst_media_player.h"
#include "platform/media/url_source.h"

namespace platform {

namespace {

// Runs once per process, however many engines are made. The source is registered after gst_init
// because GStreamer must be initialised before it takes new elements.
void ensureGstInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    registerUrlSource();
  });
}

class GstMediaEngine : public MediaEngine {
 public:
  explicit GstMediaEngine(GstMediaEngineOptions o)
      : audio_(media_detail::audioOutputWithEnvironment(o.audioOutput)) {
    ensureGstInitialised();
  }
  std::shared_ptr<MediaPlayer> makePlayer() override {
    return std::make_shared<media_detail::GstMediaPlayer>(audio_);
  }
  std::shared_ptr<MediaItem> makeItem(std::shared_ptr<MediaAsset> asset) override {
    return std::make_shared<media_detail::GstMediaItem>(std::move(asset));
  }

 private:
  AudioOutput audio_;
};

}  // namespace

std::shared_ptr<MediaEngine> makeGstMediaEngine(GstMediaEngineOptions options) {
  return std::make_shared<GstMediaEngine>(options);
}

std::optional<double> gstPipelineVolume(const MediaPlayer& player) {
  // The cast gives null for a player of another engine, which ends as no value.
  const auto* p = dynamic_cast<const media_detail::GstMediaPlayer*>(&player);
  return p ? p->pipelineVolume() : std::nullopt;
}

std::optional<double> gstAudioSinkFrequency(const MediaPlayer& player) {
  // Here the item is cast, not the player; without a current item the cast gives null too.
  auto item = std::dynamic_pointer_cast<media_detail::GstMediaItem>(player.currentItem());
  return item ? item->sinkFrequency() : std::nullopt;
}

}  // namespace platform
