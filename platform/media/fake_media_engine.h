// A scripted media engine for tests: players and items that do nothing by themselves and change
// only when the test tells them to. Every report (key-value changes, notifications, time
// observers, seek completions) happens synchronously inside the test command that causes it,
// on the calling (main) thread, in the order a real engine gives.
//
//   auto engine = std::make_shared<FakeMediaEngine>();
//   MediaEngine::setShared(engine);
//   ... code under test makes a player and an item and plays ...
//   auto item = engine->lastItem();
//   item->becomeReady(MediaTime::make(10000, 1000));   // status ready, duration 10 s
//   engine->lastPlayer()->advance(1.0);                 // 1 s of wall time: 4 time reports
//   engine->lastPlayer()->completeSeek();               // the running seek ends, finished
//
// Player behaviour: playImmediatelyAtRate / play with a ready item that is likely to keep up
// (or with waiting off) gives status playing, otherwise waitingToPlayAtSpecifiedRate until the
// item becomes ready and likely to keep up. pause gives paused. Seeks wait for completeSeek() or
// interruptSeek() (or run at once with autoCompleteSeeks). Time moves only in advance().
//
// Threads: main thread only, like the engine it stands in for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_engine.h"

namespace platform {

class FakeMediaPlayer;

class FakeMediaItem : public MediaItem {
 public:
  explicit FakeMediaItem(std::shared_ptr<MediaAsset> asset);

  // Duration and loaded ranges first, then status readyToPlay and likely to keep up (unless
  // `likelyToKeepUp` is false); the buffer is no longer empty.
  void becomeReady(MediaTime duration, std::vector<MediaTimeRange> loaded = {},
                   bool likelyToKeepUp = true);
  // A live item: indefinite duration.
  void becomeReadyLive() { becomeReady(MediaTime::indefinite()); }
  // Status failed, with or without an error.
  void fail(std::optional<MediaError> error);
  void setLoaded(std::vector<MediaTimeRange> ranges) { setLoadedTimeRanges(std::move(ranges)); }
  // Buffering state; a playing player stalls (waiting) when not likely to keep up and resumes
  // (playing) when it is again.
  void setLikelyToKeepUp(bool v);
  void setBufferEmpty(bool v) { setPlaybackBufferEmpty(v); }
  void setBufferFull(bool v) { setPlaybackBufferFull(v); }
  // Posts the failed-to-play-to-end notification, with the error in userInfo when given.
  void failToPlayToEnd(std::optional<MediaError> error);
  // Posts the end notification alone (no pause); FakeMediaPlayer::reachEnd() is the full end.
  void postEnd() { postDidPlayToEndTime(); }

 private:
  friend class FakeMediaPlayer;
};

class FakeMediaPlayer : public MediaPlayer {
 public:
  FakeMediaPlayer();

  // Wall-clock seconds pass. While playing, media time moves by seconds * rate; time observers
  // run at each interval boundary crossed (with the boundary time). Reaching the item's
  // (numeric) duration ends the item as reachEnd() does.
  void advance(double seconds);
  // Sets the position without running observers (a test's starting point).
  void setTime(MediaTime t) { time_ = t; }
  // The item played to its end: time = duration (when numeric), rate 0, paused, notification.
  void reachEnd();
  // Status waiting (playing stalls) / back to playing; only while the rate is not 0.
  void stall();
  void resume();

  bool hasRunningSeek() const { return isSeeking(); }
  MediaTime runningSeekTarget() const { return seekTarget_; }
  // Ends the running seek: finished (time = target) or interrupted.
  void completeSeek();
  void interruptSeek();
  // When true, each seek completes (finished) at once, inside seekToTime.
  bool autoCompleteSeeks = false;

  // What the player was told, in order: "replaceCurrentItem", "replaceCurrentItem(none)",
  // "rate 2", "pause", "seek 1.5", "volume 0.5".
  const std::vector<std::string>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }

  // The picture that layers show.
  void setVideoFrame(std::shared_ptr<const VideoFrame> frame);
  std::shared_ptr<const VideoFrame> currentVideoFrame() const override { return frame_; }
  uint64_t videoFrameSerial() const override { return frameSerial_; }

 protected:
  void engineReplaceItem(const std::shared_ptr<MediaItem>& oldItem,
                         const std::shared_ptr<MediaItem>& newItem) override;
  void engineSetRate(float rate, bool waitForBuffer) override;
  void engineSeek(MediaTime target, MediaTime before, MediaTime after, uint64_t seekId) override;
  MediaTime engineCurrentTime() const override { return time_; }
  void engineSetVolume(float v) override;

 private:
  friend class FakeMediaItem;
  void itemStateChanged();  // readiness or buffering of the current item changed
  FakeMediaItem* item() const;

  MediaTime time_ = MediaTime::zero();
  float engineRate_ = 0;
  bool waitForBuffer_ = true;
  bool stalled_ = false;
  MediaTime seekTarget_;
  std::vector<std::string> calls_;
  std::shared_ptr<const VideoFrame> frame_;
  uint64_t frameSerial_ = 0;
};

class FakeMediaEngine : public MediaEngine {
 public:
  std::shared_ptr<MediaPlayer> makePlayer() override;
  std::shared_ptr<MediaItem> makeItem(std::shared_ptr<MediaAsset> asset) override;

  // What this engine made, oldest first (held weakly: entries may have gone).
  std::vector<std::shared_ptr<FakeMediaPlayer>> players() const;
  std::vector<std::shared_ptr<FakeMediaItem>> items() const;
  std::shared_ptr<FakeMediaPlayer> lastPlayer() const;
  std::shared_ptr<FakeMediaItem> lastItem() const;

 private:
  std::vector<std::weak_ptr<FakeMediaPlayer>> players_;
  std::vector<std::weak_ptr<FakeMediaItem>> items_;
};

}  // namespace platform
