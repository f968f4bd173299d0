// VideoPlayer: one native player. It wraps one media player, plays at most one item at a time,
// follows the item and the engine through key-value observation, notifications and a periodic
// time observer, and turns what it sees into events (player_events.h) handed to its emit
// handler. When an item is served through a loopback server, or a local file needs a playable
// alias, the player keeps those and releases them when the item is replaced, stopped or
// disposed.
//
// Threads: main thread only. Engine reports arrive there; events produced on another thread are
// moved there before they reach the emit handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/engine/value.h"
#include "platform/media/key_value_observation.h"
#include "platform/media/media_asset.h"
#include "platform/media/media_engine.h"
#include "platform/media/notification_center.h"
#include "vidplay/player/arguments.h"
#include "vidplay/player/player_events.h"

namespace vidplay {

class LocalHLSServer;

// Thrown by `open` for an unusable source. Any other exception thrown by `open` (the loopback
// server's, a file-system error) is a failure to open with its own description.
class PlayerOpenError : public std::runtime_error {
 public:
  enum class Code { invalidSource, missingSource };
  explicit PlayerOpenError(Code code);
  Code code() const { return code_; }

 private:
  Code code_;
};

// Receives each event map, on the main thread.
using EmitHandler = std::function<void(FlutterValue event)>;

class VideoPlayer : public std::enable_shared_from_this<VideoPlayer> {
 public:
  // Makes the engine's player (from `engine`, or the shared engine) and starts observing it;
  // the initial report of the paused engine emits `playing` false and `buffering` false.
  static std::shared_ptr<VideoPlayer> create(std::int64_t playerId, EmitHandler emitHandler,
                                             std::shared_ptr<platform::MediaEngine> engine = {});
  ~VideoPlayer();
  VideoPlayer(const VideoPlayer&) = delete;
  VideoPlayer& operator=(const VideoPlayer&) = delete;

  std::int64_t playerId() const { return playerId_; }
  // The engine; the same object for the player's whole life (views show it).
  const std::shared_ptr<platform::MediaPlayer>& player() const { return player_; }

  // Opens a local file (`path`, when not empty, wins) or an address. Throws PlayerOpenError,
  // the loopback server's error or a file-system error; nothing is emitted then.
  void open(const std::optional<std::string>& address, const std::optional<std::string>& path,
            const platform::HttpHeaders& headers, std::int64_t startPositionMs, bool autoplay);
  void play();
  void pause();
  void stop();
  // `reply` is called exactly once: when the seek ends, or at once when there is nothing to seek.
  void seek(std::int64_t positionMs, std::function<void()> reply);
  // The rates the media engine plays, forward, at both ends included: 1/16 to 16.
  static constexpr double kMinimumRate = 1.0 / 16;
  static constexpr double kMaximumRate = 16;
  // `rate` is within [kMinimumRate, kMaximumRate] (checked by the caller).
  void setRate(double rate);
  void dispose();

  // Track switches (player_tracks.cc). `reply` is called exactly once: with none when the switch
  // is done, or with the error reply's code and message (not ready, unknown track, failed).
  using TrackReply = std::function<void(std::optional<std::pair<std::string, std::string>>)>;
  void selectAudio(std::int64_t trackId, TrackReply reply);
  // `trackId` none hides the subtitles.
  void selectSubtitles(std::optional<std::int64_t> trackId, TrackReply reply);

  // For tests and views.
  bool isDisposed() const { return disposed_; }
  float desiredRate() const { return desiredRate_; }
  const std::shared_ptr<LocalHLSServer>& localHLSServer() const { return localHLSServer_; }
  const std::optional<std::string>& localPlayableAliasPath() const {
    return localPlayableAliasURL_;
  }

 private:
  VideoPlayer(std::int64_t playerId, EmitHandler emitHandler,
              std::shared_ptr<platform::MediaEngine> engine);
  void start();

  // Events.
  void emit(PlayerEventKind kind, FlutterValue value);
  void emitError(const std::optional<platform::MediaError>& error);
  void emitBuffered(const platform::MediaItem& item);
  void emitOpenBurst();
  void emitStopBurst();
  // Sends `tracks` when the item has tracks and they differ from those sent last for it.
  void emitTracks(const platform::MediaItem& item);

  // Source resolution (source_resolution.cc).
  std::shared_ptr<platform::MediaAsset> resolveSource(const std::optional<std::string>& path,
                                                      const std::optional<std::string>& address,
                                                      const platform::HttpHeaders& headers);
  std::string preparePlayableFile(const std::string& filePath, bool isPlaylist);
  void releaseLocalResources();

  void configureAudioSession();
  void addItemObservers(const std::shared_ptr<platform::MediaItem>& item);
  void removeItemObservers();
  void handleReady(const std::shared_ptr<platform::MediaItem>& item);
  void playIfWanted();
  void runSeek(std::int64_t positionMs, std::function<void()> completion);

  void onItemStatus(const std::shared_ptr<platform::MediaItem>& item);
  void onLikelyToKeepUp(bool likely);
  void onBufferEmpty(bool empty);
  void onTimeControlStatus(platform::TimeControlStatus status);
  void onPlayedToEnd();
  void onFailedToPlayToEnd(const platform::Notification& note);
  void onPeriodicTime(platform::MediaTime time);

  std::int64_t playerId_;
  std::shared_ptr<platform::MediaEngine> engine_;
  std::shared_ptr<platform::MediaPlayer> player_;
  EmitHandler emitHandler_;
  std::unique_ptr<platform::KeyValueObservation> itemStatusObservation_;
  std::unique_ptr<platform::KeyValueObservation> loadedTimeRangesObservation_;
  std::unique_ptr<platform::KeyValueObservation> playbackLikelyToKeepUpObservation_;
  std::unique_ptr<platform::KeyValueObservation> playbackBufferEmptyObservation_;
  std::unique_ptr<platform::KeyValueObservation> timeControlStatusObservation_;
  std::unique_ptr<platform::KeyValueObservation> tracksObservation_;
  std::optional<platform::MediaTrackList> tracksSent_;  // of the current item
  platform::NotificationObserverToken endObserver_;
  platform::NotificationObserverToken failedToEndObserver_;
  platform::TimeObserverToken periodicTimeObserver_;
  float desiredRate_ = 1.0f;
  bool wantsToPlay_ = false;
  bool completed_ = false;
  double pendingStartSeconds_ = 0;
  bool readyHandled_ = false;
  bool disposed_ = false;
  bool isSeeking_ = false;
  bool stopping_ = false;  // within stop(): the engine's reports of the item going are not sent
  std::uint64_t seekGeneration_ = 0;  // counts application seeks; the newest one owns isSeeking_
  // Counts items opened and stops: reports that outlive their item compare it and drop out.
  std::uint64_t itemGeneration_ = 0;
  std::optional<std::string> localPlayableAliasURL_;  // a file path
  std::shared_ptr<LocalHLSServer> localHLSServer_;
  // The item's "path" or address as opened, and the loopback address the engine was given for
  // it (none when no server serves it): error messages name the first, never the second.
  std::string openedSource_;
  std::string loopbackAliasURL_;
  bool hasStartedPlayback_ = false;
};

}  // namespace vidplay
