// A media item: the playback state of one asset, played by at most one MediaPlayer at a time.
//
// An item is made by a MediaEngine (MediaEngine::makeItem) and starts loading when it becomes a
// player's current item. Its properties change as the engine learns about the media:
//   status                    unknown -> readyToPlay, or -> failed (then `error` says why)
//   duration                  invalid until known; indefinite for a live stream
//   loadedTimeRanges          the stretches of media buffered so far
//   isPlaybackLikelyToKeepUp  enough data is buffered to play on without stalling
//   isPlaybackBufferEmpty     playback has used up the buffer and stalls
//   isPlaybackBufferFull      the buffer is full
//   tracks                    the audio and subtitles tracks offered for choice (media_tracks.h);
//                             set before `status` becomes readyToPlay, changed when the media's
//                             tracks or the selection change
// On a ready item, `duration` and `loadedTimeRanges` are set before `status` changes, so an
// observer of `status` reads them already filled in.
//
// Notifications (NotificationCenter::defaultCenter(), object = this item's address):
//   kMediaItemDidPlayToEndTimeNotification        the item played to its end
//   kMediaItemFailedToPlayToEndTimeNotification   playback broke off; userInfo may hold a
//       MediaError under kMediaItemFailedToPlayToEndTimeErrorKey
//
// Threads: main thread only; every change and notification is reported on it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/media/key_value_observation.h"
#include "platform/media/media_asset.h"
#include "platform/media/media_error.h"
#include "platform/media/media_time.h"
#include "platform/media/media_tracks.h"

namespace platform {

class MediaPlayer;

enum class MediaItemStatus { unknown, readyToPlay, failed };

inline constexpr char kMediaItemDidPlayToEndTimeNotification[] =
    "MediaItemDidPlayToEndTimeNotification";
inline constexpr char kMediaItemFailedToPlayToEndTimeNotification[] =
    "MediaItemFailedToPlayToEndTimeNotification";
inline constexpr char kMediaItemFailedToPlayToEndTimeErrorKey[] =
    "MediaItemFailedToPlayToEndTimeErrorKey";  // value: MediaError

class MediaItem : public std::enable_shared_from_this<MediaItem> {
 public:
  virtual ~MediaItem();
  MediaItem(const MediaItem&) = delete;
  MediaItem& operator=(const MediaItem&) = delete;

  const std::shared_ptr<MediaAsset>& asset() const { return asset_; }

  MediaItemStatus status() const { return status_.get(); }
  // Why the item failed; none while it has not failed (and possibly none when it has).
  const std::optional<MediaError>& error() const { return error_; }
  MediaTime duration() const { return duration_.get(); }
  const std::vector<MediaTimeRange>& loadedTimeRanges() const { return loadedTimeRanges_.get(); }
  bool isPlaybackLikelyToKeepUp() const { return likelyToKeepUp_.get(); }
  bool isPlaybackBufferEmpty() const { return bufferEmpty_.get(); }
  bool isPlaybackBufferFull() const { return bufferFull_.get(); }
  // Where a seek to `time` lands: `time` itself, or for a live stream the nearest time inside its
  // window (a time past the window is the live edge).
  virtual MediaTime reachableTime(MediaTime time) const { return time; }
  const MediaTrackList& tracks() const { return tracks_.get(); }

  // Track switches. `done` runs once, on the main thread and never within the call: with no
  // error once the track asked for plays (audio) or its cues are shown (subtitles; none: hidden),
  // or with why the switch did not happen (an id that is not in tracks(), the item stopped or
  // failed first, a later switch of the same kind came first, the rendition could not be read).
  using TrackSwitchDone = std::function<void(std::optional<MediaError>)>;
  virtual void selectAudioTrack(int trackId, TrackSwitchDone done);
  virtual void selectSubtitlesTrack(std::optional<int> trackId, TrackSwitchDone done);

  using StatusHandler = std::function<void(const MediaItemStatus&)>;
  using TimeHandler = std::function<void(const MediaTime&)>;
  using RangesHandler = std::function<void(const std::vector<MediaTimeRange>&)>;
  using FlagHandler = std::function<void(const bool&)>;
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observeStatus(ObservingOptions o,
                                                                   StatusHandler h) {
    return status_.observe(o, std::move(h));
  }
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observeDuration(ObservingOptions o,
                                                                     TimeHandler h) {
    return duration_.observe(o, std::move(h));
  }
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observeLoadedTimeRanges(ObservingOptions o,
                                                                             RangesHandler h) {
    return loadedTimeRanges_.observe(o, std::move(h));
  }
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observePlaybackLikelyToKeepUp(
      ObservingOptions o, FlagHandler h) {
    return likelyToKeepUp_.observe(o, std::move(h));
  }
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observePlaybackBufferEmpty(ObservingOptions o,
                                                                                FlagHandler h) {
    return bufferEmpty_.observe(o, std::move(h));
  }
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observePlaybackBufferFull(ObservingOptions o,
                                                                               FlagHandler h) {
    return bufferFull_.observe(o, std::move(h));
  }
  using TracksHandler = std::function<void(const MediaTrackList&)>;
  [[nodiscard]] std::unique_ptr<KeyValueObservation> observeTracks(ObservingOptions o,
                                                                   TracksHandler h) {
    return tracks_.observe(o, std::move(h));
  }

 protected:
  explicit MediaItem(std::shared_ptr<MediaAsset> asset);

  // Engine side (main thread). Each setter reports a change to the property's observers.
  // Sets the duration and ranges given, then the status readyToPlay (once; later calls only
  // update duration and ranges).
  void markReadyToPlay(MediaTime duration, std::vector<MediaTimeRange> loaded);
  // Records the error, then sets the status failed. Does nothing once failed.
  void markFailed(std::optional<MediaError> error);
  void setDuration(MediaTime d) { duration_.set(d); }
  void setLoadedTimeRanges(std::vector<MediaTimeRange> r) { loadedTimeRanges_.set(std::move(r)); }
  void setPlaybackLikelyToKeepUp(bool v) { likelyToKeepUp_.set(v); }
  void setPlaybackBufferEmpty(bool v) { bufferEmpty_.set(v); }
  void setPlaybackBufferFull(bool v) { bufferFull_.set(v); }
  void setTracks(MediaTrackList t) { tracks_.set(std::move(t)); }
  void postDidPlayToEndTime();
  void postFailedToPlayToEndTime(std::optional<MediaError> error);

  // The player whose current item this is, if any.
  std::shared_ptr<MediaPlayer> player() const { return player_.lock(); }

 private:
  friend class MediaPlayer;

  std::shared_ptr<MediaAsset> asset_;
  std::weak_ptr<MediaPlayer> player_;
  std::optional<MediaError> error_;
  ObservableValue<MediaItemStatus> status_{MediaItemStatus::unknown};
  ObservableValue<MediaTime> duration_{MediaTime::invalid()};
  ObservableValue<std::vector<MediaTimeRange>> loadedTimeRanges_;
  ObservableValue<bool> likelyToKeepUp_{false};
  ObservableValue<bool> bufferEmpty_{true};
  ObservableValue<bool> bufferFull_{false};
  ObservableValue<MediaTrackList> tracks_;
};

}  // namespace platform
