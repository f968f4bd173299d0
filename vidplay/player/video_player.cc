#include "vidplay/player/video_player.h"

#include <any>
#include <cmath>

#include "platform/device/audio_session.h"
#include "platform/engine/main_loop.h"
#include "platform/media/media_item.h"
#include "platform/media/media_player.h"
#include "vidplay/player/source_rules.h"
#include "vidplay/server/local_hls_server.h"

namespace vidplay {

using platform::MediaItem;
using platform::MediaItemStatus;
using platform::MediaTime;
using platform::ObservingOptions;
using platform::TimeControlStatus;

namespace {
constexpr ObservingOptions kInitialAndNew = ObservingOptions::initial | ObservingOptions::newValue;
// One unit is a millisecond, so make(250, kTimeScale) is a quarter of a second.
constexpr std::int32_t kTimeScale = 1000;

std::int64_t durationMillis(const MediaItem& item) {
  return millis(item.duration());
}
}  // namespace

PlayerOpenError::PlayerOpenError(Code code)
    : std::runtime_error(code == Code::invalidSource ? "invalid source" : "missing source"),
      code_(code) {}

// Works in two steps because weak_from_this gives an empty pointer until a shared_ptr owns the
// object; callbacks registered in the constructor would never reach it. A null engine selects the
// shared one.
std::shared_ptr<VideoPlayer> VideoPlayer::create(std::int64_t playerId, EmitHandler emitHandler,
                                                 std::shared_ptr<platform::MediaEngine> engine) {
  if (!engine) engine = platform::MediaEngine::shared();
  std::shared_ptr<VideoPlayer> p(new VideoPlayer(playerId, std::move(emitHandler), engine));
  p->start();
  return p;
}

VideoPlayer::VideoPlayer(std::int64_t playerId, EmitHandler emitHandler,
                         std::shared_ptr<platform::MediaEngine> engine)
    : playerId_(playerId), engine_(std::move(engine)), emitHandler_(std::move(emitHandler)) {
  player_ = engine_->makePlayer();
  player_->setActionAtItemEnd(platform::ActionAtItemEnd::pause);
  player_->setAllowsExternalPlayback(false);
  player_->setAutomaticallyWaitsToMinimizeStalling(true);
}

// These two observations belong to the player, not to an item, so they last across open() and
// stop() and end in dispose() or the destructor. The weak captures keep them from prolonging the
// object's life.
void VideoPlayer::start() {
  std::weak_ptr<VideoPlayer> weak = weak_from_this();
  timeControlStatusObservation_ =
      player_->observeTimeControlStatus(kInitialAndNew, [weak](const TimeControlStatus& s) {
        if (auto self = weak.lock()) self->onTimeControlStatus(s);
      });
  periodicTimeObserver_ =
      player_->addPeriodicTimeObserver(MediaTime::make(250, kTimeScale), [weak](MediaTime t) {
        if (auto self = weak.lock()) self->onPeriodicTime(t);
      });
}

VideoPlayer::~VideoPlayer() {
  // Releases what it holds; observations end with their tokens.
  removeItemObservers();
  // dispose() clears this token, so the observer is not removed a second time here.
  if (periodicTimeObserver_) player_->removeTimeObserver(periodicTimeObserver_);
}

// ---- Events ----

void VideoPlayer::emit(PlayerEventKind kind, FlutterValue value) {
  // On the main thread the handler runs before emit returns. From another thread the event is
  // queued for the main one, and it is dropped if the player has been disposed or destroyed by the
  // time it is delivered.
  FlutterValue event = makeEventMap(playerId_, kind, std::move(value));
  if (platform::isMainThread()) {
    if (emitHandler_) emitHandler_(std::move(event));
    return;
  }
  std::weak_ptr<VideoPlayer> weak = weak_from_this();
  platform::runOnMain([weak, event = std::move(event)]() mutable {
    auto self = weak.lock();
    if (!self || self->disposed_ || !self->emitHandler_) return;
    self->emitHandler_(std::move(event));
  });
}

void VideoPlayer::emitError(const std::optional<platform::MediaError>& error) {
  if (!error || !localHLSServer_ || loopbackAliasURL_.empty()) {
    emit(PlayerEventKind::error, makeErrorValue(error));
    return;
  }
  // The engine names what it read: the loopback server's addresses, with their secret. The
  // application hears of the address (or path) it opened instead.
  platform::MediaError named = *error;
  named.message = source::nameSourceInMessage(error->message, loopbackAliasURL_, openedSource_);
  emit(PlayerEventKind::error, makeErrorValue(named));
}

void VideoPlayer::emitBuffered(const MediaItem& item) {
  emit(PlayerEventKind::buffered, FlutterValue::int64(bufferedMillis(item.loadedTimeRanges())));
}

// Takes a listener back to a blank state before the new item exists. Duration and buffered stay 0
// until the item reports its own; the rate is the one last set, as it survives an open.
void VideoPlayer::emitOpenBurst() {
  emit(PlayerEventKind::opened, true);
  emit(PlayerEventKind::buffering, false);
  emit(PlayerEventKind::position, FlutterValue::int64(0));
  emit(PlayerEventKind::duration, FlutterValue::int64(0));
  emit(PlayerEventKind::buffered, FlutterValue::int64(0));
  emit(PlayerEventKind::playing, false);
  emit(PlayerEventKind::completed, false);
  emit(PlayerEventKind::rate, static_cast<double>(desiredRate_));
}

void VideoPlayer::emitStopBurst() {
  emit(PlayerEventKind::playing, false);
  emit(PlayerEventKind::buffering, false);
  emit(PlayerEventKind::completed, false);
  emit(PlayerEventKind::position, FlutterValue::int64(0));
  emit(PlayerEventKind::duration, FlutterValue::int64(0));
  emit(PlayerEventKind::buffered, FlutterValue::int64(0));
  emit(PlayerEventKind::opened, false);
}

// ---- Commands ----

void VideoPlayer::open(const std::optional<std::string>& address,
                       const std::optional<std::string>& path, const platform::HttpHeaders& headers,
                       std::int64_t startPositionMs, bool autoplay) {
  if (disposed_) return;
  std::shared_ptr<platform::MediaAsset> asset = resolveSource(path, address, headers);
  openedSource_ = path && !path->empty() ? *path : address.value_or("");
  loopbackAliasURL_ = localHLSServer_ ? asset->url() : std::string();
  configureAudioSession();
  removeItemObservers();
  ++itemGeneration_;
  wantsToPlay_ = autoplay;
  completed_ = false;
  pendingStartSeconds_ = static_cast<double>(startPositionMs) / 1000.0;
  if (!(pendingStartSeconds_ > 0)) pendingStartSeconds_ = 0;
  readyHandled_ = false;
  hasStartedPlayback_ = false;
  emitOpenBurst();
  std::shared_ptr<MediaItem> item = engine_->makeItem(std::move(asset));
  addItemObservers(item);
  player_->replaceCurrentItem(item);
}

void VideoPlayer::configureAudioSession() {
  auto& session = platform::AudioSession::shared();
  session.setCategory(platform::AudioSession::kCategoryPlayback);
  session.setMode(platform::AudioSession::kModeMoviePlayback);
  session.setActive(true);
}

// Without an item the call changes nothing. With one still loading, the intent is kept and
// handleReady starts playback later.
void VideoPlayer::play() {
  if (disposed_ || !player_->currentItem()) return;
  wantsToPlay_ = true;
  if (completed_) {
    completed_ = false;
    emit(PlayerEventKind::completed, false);
    std::weak_ptr<VideoPlayer> weak = weak_from_this();
    // After the end, playback restarts from 0. The continuation goes through playIfWanted, so a
    // pause() made during the seek wins.
    runSeek(0, [weak] {
      if (auto self = weak.lock()) self->playIfWanted();
    });
  } else {
    playIfWanted();
  }
}

void VideoPlayer::pause() {
  if (disposed_) return;
  // Cleared before the engine pauses, as onTimeControlStatus reports a pause only when playback is
  // no longer wanted.
  wantsToPlay_ = false;
  player_->pause();
  emit(PlayerEventKind::playing, false);
  emit(PlayerEventKind::buffering, false);
}

void VideoPlayer::stop() {
  if (disposed_) return;
  wantsToPlay_ = false;
  completed_ = false;
  pendingStartSeconds_ = 0;
  readyHandled_ = false;
  hasStartedPlayback_ = false;
  removeItemObservers();
  ++itemGeneration_;
  // The engine reports its pause and its last time as the item goes; those are the stopped
  // item's values, and the stop burst alone says where the player is now.
  stopping_ = true;
  player_->pause();
  player_->replaceCurrentItem(nullptr);
  stopping_ = false;
  releaseLocalResources();
  emitStopBurst();
}

void VideoPlayer::seek(std::int64_t positionMs, std::function<void()> reply) {
  runSeek(positionMs, std::move(reply));
}

void VideoPlayer::runSeek(std::int64_t positionMs, std::function<void()> completion) {
  auto item = player_->currentItem();
  // Nothing to seek: no item, or one that failed.
  if (disposed_ || !item || item->status() == MediaItemStatus::failed) {
    if (completion) completion();
    return;
  }
  std::int64_t ms = positionMs < 0 ? 0 : positionMs;
  // Never past a known duration: the engine lands at the end.
  if (const std::int64_t d = durationMillis(*item); d > 0) ms = std::min(ms, d);
  // Past a live stream's window: the live edge.
  ms = std::max<std::int64_t>(0, millis(item->reachableTime(MediaTime::withSeconds(
                                     static_cast<double>(ms) / 1000.0, kTimeScale))));
  const MediaTime target = MediaTime::withSeconds(static_cast<double>(ms) / 1000.0, kTimeScale);
  completed_ = false;
  isSeeking_ = true;
  // An older seek that this one interrupts ends inside seekToTime below; only the end of the
  // newest seek ends the seeking state.
  const std::uint64_t generation = ++seekGeneration_;
  emit(PlayerEventKind::completed, false);
  emit(PlayerEventKind::position, FlutterValue::int64(ms));
  std::weak_ptr<VideoPlayer> weak = weak_from_this();
  player_->seekToTime(target, MediaTime::zero(), MediaTime::zero(),
                      [weak, generation, completion = std::move(completion)](bool finished) {
                        auto self = weak.lock();
                        if (self) {
                          if (generation == self->seekGeneration_) self->isSeeking_ = false;
                          if (finished && !self->disposed_) {
                            self->emit(PlayerEventKind::position,
                                       FlutterValue::int64(millis(self->player_->currentTime())));
                          }
                        }
                        if (completion) completion();
                      });
}

// The rate is remembered even without an item and used at the next start of playback. The engine
// is touched only when playback is wanted and the item is ready, so changing the rate of a paused
// player does not start it.
void VideoPlayer::setRate(double rate) {
  if (disposed_) return;
  desiredRate_ = static_cast<float>(rate);
  emit(PlayerEventKind::rate, rate);
  auto item = player_->currentItem();
  if (wantsToPlay_ && item && item->status() == MediaItemStatus::readyToPlay) {
    player_->playImmediatelyAtRate(desiredRate_);
  }
}

void VideoPlayer::dispose() {
  if (disposed_) return;
  // Has to precede the flag, because stop() returns at once when disposed_ is set.
  stop();
  disposed_ = true;
  if (timeControlStatusObservation_) timeControlStatusObservation_->invalidate();
  timeControlStatusObservation_.reset();
  if (periodicTimeObserver_) player_->removeTimeObserver(periodicTimeObserver_);
  periodicTimeObserver_ = {};
}

// The common gate for starting at the desired rate. Both play() and handleReady come through here,
// so playback starts whether the wish or the ready status arrives first.
void VideoPlayer::playIfWanted() {
  if (disposed_ || !wantsToPlay_) return;
  auto item = player_->currentItem();
  if (!item || item->status() != MediaItemStatus::readyToPlay) return;
  player_->playImmediatelyAtRate(desiredRate_);
}

// ---- Observers ----

void VideoPlayer::addItemObservers(const std::shared_ptr<MediaItem>& item) {
  std::weak_ptr<VideoPlayer> weakSelf = weak_from_this();
  std::weak_ptr<MediaItem> weakItem = item;
  itemStatusObservation_ = item->observeStatus(kInitialAndNew, [weakSelf, weakItem](auto&) {
    auto self = weakSelf.lock();
    auto it = weakItem.lock();
    if (self && it && !self->disposed_) self->onItemStatus(it);
  });
  loadedTimeRangesObservation_ =
      item->observeLoadedTimeRanges(kInitialAndNew, [weakSelf, weakItem](auto&) {
        auto self = weakSelf.lock();
        auto it = weakItem.lock();
        if (self && it && !self->disposed_) self->emitBuffered(*it);
      });
  playbackLikelyToKeepUpObservation_ =
      item->observePlaybackLikelyToKeepUp(kInitialAndNew, [weakSelf, weakItem](const bool& v) {
        auto self = weakSelf.lock();
        auto it = weakItem.lock();
        if (self && it && !self->disposed_) self->onLikelyToKeepUp(v);
      });
  playbackBufferEmptyObservation_ =
      item->observePlaybackBufferEmpty(kInitialAndNew, [weakSelf, weakItem](const bool& v) {
        auto self = weakSelf.lock();
        auto it = weakItem.lock();
        if (self && it && !self->disposed_) self->onBufferEmpty(v);
      });
  tracksSent_.reset();
  tracksObservation_ =
      item->observeTracks(platform::ObservingOptions::newValue, [weakSelf, weakItem](auto&) {
        auto self = weakSelf.lock();
        auto it = weakItem.lock();
        if (self && it && !self->disposed_) {
          self->emitTracks(*it);
        }
      });
  auto& center = platform::NotificationCenter::defaultCenter();
  endObserver_ = center.addObserver(platform::kMediaItemDidPlayToEndTimeNotification, item.get(),
                                    [weakSelf](const platform::Notification&) {
                                      auto self = weakSelf.lock();
                                      if (self && !self->disposed_) self->onPlayedToEnd();
                                    });
  failedToEndObserver_ =
      center.addObserver(platform::kMediaItemFailedToPlayToEndTimeNotification, item.get(),
                         [weakSelf](const platform::Notification& note) {
                           auto self = weakSelf.lock();
                           if (self && !self->disposed_) self->onFailedToPlayToEnd(note);
                         });
}

void VideoPlayer::removeItemObservers() {
  for (auto* obs :
       {&itemStatusObservation_, &loadedTimeRangesObservation_, &playbackLikelyToKeepUpObservation_,
        &playbackBufferEmptyObservation_, &tracksObservation_}) {
    if (*obs) (*obs)->invalidate();
    obs->reset();
  }
  auto& center = platform::NotificationCenter::defaultCenter();
  if (endObserver_) center.removeObserver(endObserver_);
  endObserver_ = {};
  if (failedToEndObserver_) center.removeObserver(failedToEndObserver_);
  failedToEndObserver_ = {};
}

void VideoPlayer::onItemStatus(const std::shared_ptr<MediaItem>& item) {
  switch (item->status()) {
    case MediaItemStatus::readyToPlay:
      handleReady(item);
      break;
    case MediaItemStatus::failed:
      emitError(item->error());
      break;
    case MediaItemStatus::unknown:
      break;
  }
}

void VideoPlayer::handleReady(const std::shared_ptr<MediaItem>& item) {
  if (readyHandled_) return;
  readyHandled_ = true;
  emit(PlayerEventKind::duration, FlutterValue::int64(durationMillis(*item)));
  emitBuffered(*item);
  emit(PlayerEventKind::ready, true);
  emitTracks(*item);
  const double start = pendingStartSeconds_;
  pendingStartSeconds_ = 0;
  if (!(start > 0)) {
    playIfWanted();
    return;
  }
  MediaTime target = MediaTime::withSeconds(start, kTimeScale);
  // Past a known duration: the end.
  if (const std::int64_t d = durationMillis(*item); d > 0 && millis(target) > d) {
    target = MediaTime::make(d, kTimeScale);
  }
  target = MediaTime::make(millis(item->reachableTime(target)), kTimeScale);  // a live window's
  std::weak_ptr<VideoPlayer> weak = weak_from_this();
  const std::uint64_t generation = itemGeneration_;
  player_->seekToTime(target, MediaTime::zero(), MediaTime::zero(),
                      [weak, generation, target](bool finished) {
                        auto self = weak.lock();
                        if (!self || self->disposed_) return;
                        // The item was replaced meanwhile: the new one has its own position.
                        if (generation != self->itemGeneration_) return;
                        // A start position the engine refused (outside a live window): playback
                        // starts where the engine is.
                        const MediaTime at = finished ? target : self->player_->currentTime();
                        self->emit(PlayerEventKind::position, FlutterValue::int64(millis(at)));
                        self->playIfWanted();
                      });
}

// The end of buffering is reported unconditionally, its beginning only when playback has started
// and is still wanted, so the initial load does not show as a stall.
void VideoPlayer::onLikelyToKeepUp(bool likely) {
  if (likely) {
    emit(PlayerEventKind::buffering, false);
  } else if (wantsToPlay_ && hasStartedPlayback_) {
    emit(PlayerEventKind::buffering, true);
  }
}

void VideoPlayer::onBufferEmpty(bool empty) {
  if (empty && wantsToPlay_ && hasStartedPlayback_) emit(PlayerEventKind::buffering, true);
}

void VideoPlayer::onTimeControlStatus(TimeControlStatus status) {
  if (disposed_ || stopping_) return;
  switch (status) {
    case TimeControlStatus::playing:
      hasStartedPlayback_ = true;
      emit(PlayerEventKind::playing, true);
      emit(PlayerEventKind::buffering, false);
      break;
    case TimeControlStatus::waitingToPlayAtSpecifiedRate:
      if (hasStartedPlayback_) {
        emit(PlayerEventKind::buffering, wantsToPlay_);
      } else {
        emit(PlayerEventKind::buffering, false);
        emit(PlayerEventKind::playing, false);
      }
      break;
    case TimeControlStatus::paused:
      if (!wantsToPlay_) {
        emit(PlayerEventKind::playing, false);
        emit(PlayerEventKind::buffering, false);
      }
      break;
  }
}

void VideoPlayer::onPlayedToEnd() {
  // Makes the next play() start again from 0. Clearing wantsToPlay_ as well keeps a later setRate
  // from restarting the finished item.
  completed_ = true;
  wantsToPlay_ = false;
  emit(PlayerEventKind::playing, false);
  emit(PlayerEventKind::buffering, false);
  emit(PlayerEventKind::completed, true);
  auto item = player_->currentItem();
  if (item) {
    const std::int64_t d = durationMillis(*item);
    if (d > 0) emit(PlayerEventKind::endPosition, FlutterValue::int64(d));
  }
}

void VideoPlayer::onFailedToPlayToEnd(const platform::Notification& note) {
  std::optional<platform::MediaError> error;
  auto it = note.userInfo.find(platform::kMediaItemFailedToPlayToEndTimeErrorKey);
  if (it != note.userInfo.end()) {
    // The pointer form of any_cast gives null for another type instead of throwing; the error
    // event is then sent with an empty error.
    if (const auto* e = std::any_cast<platform::MediaError>(&it->second)) error = *e;
  }
  emitError(error);
}

void VideoPlayer::onPeriodicTime(MediaTime time) {
  if (disposed_ || stopping_) return;
  auto item = player_->currentItem();
  if (!item) return;
  if (!isSeeking_) emit(PlayerEventKind::position, FlutterValue::int64(millis(time)));
  const std::int64_t d = durationMillis(*item);
  if (d > 0) emit(PlayerEventKind::duration, FlutterValue::int64(d));
}

}  // namespace vidplay
