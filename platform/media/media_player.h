// A media player: plays one current item (replaceable) at a rate, seeks, reports time.
//
// Made by a MediaEngine (MediaEngine::makePlayer). Properties and their meaning:
//   currentItem          the item played; none at creation
//   rate                 0 while paused, the playback rate otherwise
//   timeControlStatus    paused; waitingToPlayAtSpecifiedRate (playback asked for, held up by
//                        loading or buffering); playing (time advances)
//   currentTime          the current item's playback position (the target while a seek runs);
//                        never past the item's duration when that is known
//   actionAtItemEnd      pause (the default: at the end the rate goes to 0) or none
//
// Seeks: seekToTime lands exactly on the time given when both tolerances are zero. A newer seek
// interrupts an older one: the older seek's completion is called with finished = false before
// the newer one starts. Replacing the current item ends a running seek with false as well;
// pausing or playing does not end it.
//
// Periodic time observers: the block runs with the current time every `interval` of media time
// while time advances (at each multiple of the interval), and whenever time jumps (a seek
// ends), starts (status becomes playing) or stops (status leaves playing).
//
// At the end of the item: with actionAtItemEnd pause the rate becomes 0 and the status paused
// (time observers report the end time), then kMediaItemDidPlayToEndTimeNotification is posted
// for the item.
//
// Threads: main thread only. Observers, time observers, notifications and seek completions are
// called on the main thread, never from within the call that caused them except where this
// header says so (key-value observers of a property changed by that call, and the completion of
// an older seek ended by a newer one, run synchronously).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/key_value_observation.h"
#include "platform/media/media_item.h"
#include "platform/media/media_time.h"
#include "platform/media/video_frame.h"

namespace platform {

enum class TimeControlStatus { paused, waitingToPlayAtSpecifiedRate, playing };
enum class ActionAtItemEnd { pause, none };

// Identifies one periodic time observer; false when empty.
struct TimeObserverToken {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

class MediaPlayer : public std::enable_shared_from_this<MediaPlayer> {
 public:
  using SeekCompletion = std::function<void(bool finished)>;
  using TimeObserverBlock = std::function<void(MediaTime time)>;

  virtual ~MediaPlayer();
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  std::shared_ptr<MediaItem> currentItem() const { return currentItem_.get(); }
  // Makes `item` (or none) the current item. The old item stops loading and playing; the rate
  // is kept, so a playing player plays the new item once it is ready. An item that is the
  // current item of another player is taken from it.
  void replaceCurrentItem(std::shared_ptr<MediaItem> item);

  // setRate(defaultRate()).
  void play();
  // Sets the rate (> 0) and starts playback as soon as the item can play, without waiting to
  // build up a buffer first. A rate <= 0 or NaN pauses.
  void playImmediatelyAtRate(float rate);
  void pause();
  float rate() const { return rate_.get(); }
  // rate > 0 as playImmediatelyAtRate(rate) (with waiting when automaticallyWaits... is on);
  // 0 as pause().
  void setRate(float rate);
  float defaultRate() const { return defaultRate_; }
  void setDefaultRate(float rate) { defaultRate_ = rate > 0 ? rate : 1.0f; }

  MediaTime currentTime() const;
  TimeControlStatus timeControlStatus() const { return timeControlStatus_.get(); }

  ActionAtItemEnd actionAtItemEnd() const { return actionAtItemEnd_; }
  void setActionAtItemEnd(ActionAtItemEnd a) { actionAtItemEnd_ = a; }
  // Recorded only: this host has no external displays.
  bool allowsExternalPlayback() const { return allowsExternalPlayback_; }
  void setAllowsExternalPlayback(bool v) { allowsExternalPlayback_ = v; }
  // When on, play() and setRate() wait until the item is likely to keep up (status waiting);
  // playImmediatelyAtRate() never waits.
  bool automaticallyWaitsToMinimizeStalling() const { return waitsToMinimizeStalling_; }
  void setAutomaticallyWaitsToMinimizeStalling(bool v) { waitsToMinimizeStalling_ = v; }
  // Audio volume 0..1 of this player (scaled by the audio session's output volume; a change of
  // the session's volume reaches the playing item at once).
  float volume() const { return volume_; }
  void setVolume(float v);
  bool isMuted() const { return muted_; }
  void setMuted(bool m);

  // Seeks the current item to `time`, with the default tolerances (zero: exact).
  void seekToTime(MediaTime time, SeekCompletion completion);
  // Seeks to `time`; the engine may land anywhere in [time - before, time + after]. A time past
  // a known duration is the duration. Without a current item, or with an invalid time, the
  // completion runs soon after with false.
  void seekToTime(MediaTime time, MediaTime toleranceBefore, MediaTime toleranceAfter,
                  SeekCompletion completion);
  // Ends a running seek; its completion is called with false.
  void cancelPendingSeeks();

  [[nodiscard]] TimeObserverToken addPeriodicTimeObserver(MediaTime interval,
                                                          TimeObserverBlock block);
  void removeTimeObserver(TimeObserverToken token);

  using StatusHandler = std::function<void(const TimeControlStatus&)>;
  using RateHandler = std::function<void(const float&)>;
  using ItemHandler = std::function<void(const std::shared_ptr<MediaItem>&)>;
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observeTimeControlStatus(ObservingOptions o,
                                                                              StatusHandler h) {
    return timeControlStatus_.observe(o, std::move(h));
  }
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observeRate(ObservingOptions o,
                                                                 RateHandler h) {
    return rate_.observe(o, std::move(h));
  }
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observeCurrentItem(ObservingOptions o,
                                                                        ItemHandler h) {
    return currentItem_.observe(o, std::move(h));
  }

  // The latest decoded picture of the current item, or none (no item, no video yet, audio
  // only). Any thread.
  virtual std::shared_ptr<const VideoFrame> currentVideoFrame() const = 0;
  // Counts the pictures decoded so far; changes whenever currentVideoFrame() would. Any thread.
  virtual uint64_t videoFrameSerial() const = 0;

 protected:
  MediaPlayer();

  // ---- Implemented by each engine; called on the main thread. ----
  // The current item changed (either may be none). Runs after currentItem() has changed.
  virtual void engineReplaceItem(const std::shared_ptr<MediaItem>& oldItem,
                                 const std::shared_ptr<MediaItem>& newItem) = 0;
  // Play at `rate` (> 0) or pause (0). `waitForBuffer`: hold playback until likely to keep up.
  virtual void engineSetRate(float rate, bool waitForBuffer) = 0;
  // Start seeking to `target`; report the end with engineSeekEnded(seekId, ...).
  virtual void engineSeek(MediaTime target, MediaTime toleranceBefore, MediaTime toleranceAfter,
                          uint64_t seekId) = 0;
  // The engine's position in the current item (zero when unknown).
  virtual MediaTime engineCurrentTime() const = 0;
  virtual void engineSetVolume(float effectiveVolume) { (void)effectiveVolume; }

  // ---- Reports of the engine; main thread. ----
  // The seek `seekId` ended. Ignored unless it is the running seek. Time observers run (a time
  // jump) before the completion.
  void engineSeekEnded(uint64_t seekId, bool finished);
  void engineSetTimeControlStatus(TimeControlStatus status);
  // Time advanced to engineCurrentTime(): observers whose interval boundary was passed run.
  void engineTimeAdvanced();
  // Time jumped: every time observer runs now.
  void engineTimeJumped();
  // The current item played to its end: applies actionAtItemEnd, then posts the notification.
  void engineItemReachedEnd();
  // Playback of the current item broke off: posts the failed-to-play-to-end notification.
  void engineItemFailedToPlayToEnd(std::optional<MediaError> error);
  // The earliest media time (seconds) at which a time observer is next due while time advances;
  // +infinity when there is none.
  double nextTimeObserverDueSeconds() const;
  bool isSeeking() const { return seekId_ != 0; }
  uint64_t runningSeekId() const { return seekId_; }
  // The volume to apply: volume() times the audio session's output volume, 0 when muted.
  float effectiveVolume() const;

  // Marks an item as belonging to this player (or to none) and lets engines reach item setters.
  static void setItemPlayer(MediaItem& item, const std::shared_ptr<MediaPlayer>& player);
  // Fails an item this engine cannot play (one made by another engine).
  static void failForeignItem(MediaItem& item);

 private:
  struct TimeObserver {
    uint64_t id;
    double intervalSeconds;
    TimeObserverBlock block;
    int64_t lastTick;
    bool active = true;
  };
  void fireTimeObservers(bool all);
  void endSeek(bool finished);

  ObservableValue<std::shared_ptr<MediaItem>> currentItem_;
  ObservableValue<float> rate_{0.0f};
  ObservableValue<TimeControlStatus> timeControlStatus_{TimeControlStatus::paused};
  float defaultRate_ = 1.0f;
  ActionAtItemEnd actionAtItemEnd_ = ActionAtItemEnd::pause;
  bool allowsExternalPlayback_ = true;
  bool waitsToMinimizeStalling_ = true;
  float volume_ = 1.0f;
  bool muted_ = false;

  // Follows the audio session's output volume once the player has had an item.
  void observeSessionVolume();
  std::shared_ptr<std::function<void(double)>> sessionVolumeObserver_;

  uint64_t seekId_ = 0;  // the running seek, 0 when none
  uint64_t nextSeekId_ = 0;
  MediaTime seekTarget_;
  SeekCompletion seekCompletion_;

  std::vector<std::shared_ptr<TimeObserver>> timeObservers_;
  uint64_t nextObserverId_ = 0;
};

}  // namespace platform
