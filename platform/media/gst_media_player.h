// The GStreamer engine's player: starts its current item's pipeline (gst_media_item.h), turns
// the item's reports into the player's status, seek ends and notifications, keeps the latest
// picture in its frame store, and wakes up while playing when a time observer is due.
//
// Threads: main thread only, except currentVideoFrame and videoFrameSerial (any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media/gst_frame_store.h"
#include "platform/media/gst_holders.h"
#include "platform/media/gst_media_engine.h"
#include "platform/media/media_player.h"

namespace platform::media_detail {

class GstMediaItem;

class GstMediaPlayer : public MediaPlayer {
 public:
  explicit GstMediaPlayer(AudioOutput audio)
      : audio_(audio), frames_(std::make_shared<FrameStore>()) {}
  ~GstMediaPlayer() override;

  std::optional<double> pipelineVolume() const;
  std::shared_ptr<const VideoFrame> currentVideoFrame() const override { return frames_->frame(); }
  uint64_t videoFrameSerial() const override { return frames_->currentSerial(); }

  // Reports of the current item's pipeline.
  void itemPrerolledFirstTime() { updateStatus(); }
  void itemStateChanged() { updateStatus(); }
  void itemSeekEnded(uint64_t seekId, bool finished);
  void itemReachedEnd();
  void itemFailedToPlayToEnd(const MediaError& e);
  // The pipeline reached PLAYING (true) or left it (false).
  void setPlayingState(bool playing);

 protected:
  void engineReplaceItem(const std::shared_ptr<MediaItem>& oldItem,
                         const std::shared_ptr<MediaItem>& newItem) override;
  void engineSetRate(float rate, bool waitForBuffer) override;
  void engineSeek(MediaTime target, MediaTime, MediaTime, uint64_t seekId) override;
  MediaTime engineCurrentTime() const override;
  void engineSetVolume(float v) override;

 private:
  GstMediaItem* gstItem() const;
  // timeControlStatus from the wanted rate and the item's state.
  void updateStatus();
  // While playing, wakes up when the next time observer is due (and at least every 250 ms, to
  // follow the loaded ranges).
  void rescheduleTimer();
  void onTimer();

  AudioOutput audio_;
  std::shared_ptr<FrameStore> frames_;
  bool waitForBuffer_ = true;
  bool playingState_ = false;
  GSourceHolder timer_;
};

}  // namespace platform::media_detail
