/*
 * Keeps the playback state that does not depend on the engine and turns requests into calls of the
 * engine hooks, whose results come back through the protected report methods. State is stored
 * before the matching hook runs, so a hook can already read it. One seek runs at a time, matched
 * to its report by id. Observers and completions may call back into the player, so several methods
 * hold a reference to it, which requires a shared_ptr owner.
 */
#include "platform/media/media_player.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/device/audio_session.h"
#include "platform/engine/main_loop.h"

namespace platform {

MediaPlayer::MediaPlayer() = default;

MediaPlayer::~MediaPlayer() {
  if (auto item = currentItem_.get()) item->player_.reset();
  // A seek still running gets its answer: the caller may be waiting to reply to someone.
  if (seekCompletion_) {
    // Posted, so the caller's code does not run inside the destructor; the task owns the
    // completion alone and does not touch the player.
    runOnMain([c = std::move(seekCompletion_)] { c(false); });
  }
}

void MediaPlayer::setItemPlayer(MediaItem& item, const std::shared_ptr<MediaPlayer>& player) {
  item.player_ = player;
}

void MediaPlayer::replaceCurrentItem(std::shared_ptr<MediaItem> item) {
  auto old = currentItem_.get();
  if (old == item) return;
  auto self = shared_from_this();
  // The interrupted seek's completion runs while the old item is still current.
  if (isSeeking()) endSeek(false);
  if (item) {
    auto other = item->player_.lock();
    // Must come before the new owner is stored: the other player clears the item's back pointer as
    // it lets go.
    if (other && other != self) other->replaceCurrentItem(nullptr);
  }
  if (old) old->player_.reset();
  if (item) item->player_ = self;
  observeSessionVolume();
  currentItem_.set(item);
  engineReplaceItem(old, item);
}

void MediaPlayer::play() {
  setRate(defaultRate_);
}

void MediaPlayer::playImmediatelyAtRate(float rate) {
  // Written as a negation because comparisons with NaN are false, so NaN pauses too.
  if (!(rate > 0)) {
    pause();
    return;
  }
  rate_.set(rate);
  engineSetRate(rate, false);
}

void MediaPlayer::setRate(float rate) {
  if (!(rate > 0)) {
    pause();
    return;
  }
  rate_.set(rate);
  engineSetRate(rate, waitsToMinimizeStalling_);
}

void MediaPlayer::pause() {
  rate_.set(0.0f);
  engineSetRate(0.0f, false);
  engineSetTimeControlStatus(TimeControlStatus::paused);
}

MediaTime MediaPlayer::currentTime() const {
  if (!currentItem_.get()) return MediaTime::zero();
  if (isSeeking()) return seekTarget_;
  return engineCurrentTime();
}

void MediaPlayer::setVolume(float v) {
  // NaN keeps the previous volume, since clamp would let it through.
  volume_ = std::isnan(v) ? volume_ : std::clamp(v, 0.0f, 1.0f);
  engineSetVolume(effectiveVolume());
}

void MediaPlayer::setMuted(bool m) {
  muted_ = m;
  engineSetVolume(effectiveVolume());
}

void MediaPlayer::observeSessionVolume() {
  // Registers once, with the first item; in the constructor weak_from_this() would still be empty.
  if (sessionVolumeObserver_) return;
  std::weak_ptr<MediaPlayer> weak = weak_from_this();
  sessionVolumeObserver_ = std::make_shared<std::function<void(double)>>([weak](double) {
    // Any thread: the engine hears of it on the main thread.
    runOnMain([weak] {
      // Computed when the task runs, so it reflects the latest mute and volume settings.
      if (auto self = weak.lock()) self->engineSetVolume(self->effectiveVolume());
    });
  });
  AudioSession::shared().addOutputVolumeObserver(sessionVolumeObserver_);
}

float MediaPlayer::effectiveVolume() const {
  if (muted_) return 0.0f;
  return static_cast<float>(volume_ * AudioSession::shared().outputVolume());
}

void MediaPlayer::seekToTime(MediaTime time, SeekCompletion completion) {
  seekToTime(time, MediaTime::zero(), MediaTime::zero(), std::move(completion));
}

void MediaPlayer::seekToTime(MediaTime time, MediaTime before, MediaTime after,
                             SeekCompletion completion) {
  if (!currentItem_.get() || !time.isNumeric()) {
    if (completion) runOnMain([c = std::move(completion)] { c(false); });
    return;
  }
  if (time.value < 0) time = MediaTime::make(0, time.timescale);
  // A seek past the end of an item whose duration is known lands at its end.
  const MediaTime duration = currentItem_.get()->duration();
  // With a duration of 10 s, a request for 12 s becomes 10 s; an unknown or zero duration leaves
  // the request as it is.
  if (duration.isNumeric() && duration.seconds() > 0 && time.seconds() > duration.seconds()) {
    time = duration;
  }
  if (isSeeking()) endSeek(false);
  // Ids start at 1, which leaves 0 to mean that no seek runs.
  const uint64_t id = ++nextSeekId_;
  seekId_ = id;
  seekTarget_ = time;
  seekCompletion_ = std::move(completion);
  engineSeek(time, before, after, id);
}

void MediaPlayer::cancelPendingSeeks() {
  if (isSeeking()) endSeek(false);
}

void MediaPlayer::endSeek(bool finished) {
  // State is cleared before the call, so a completion that starts another seek does not get that
  // seek wiped.
  auto completion = std::move(seekCompletion_);
  seekCompletion_ = nullptr;
  seekId_ = 0;
  if (completion) completion(finished);
}

void MediaPlayer::engineSeekEnded(uint64_t seekId, bool finished) {
  if (seekId == 0 || seekId != seekId_) return;
  auto self = shared_from_this();
  auto completion = std::move(seekCompletion_);
  seekCompletion_ = nullptr;
  // Cleared before the observers run, so currentTime() asks the engine where it landed instead of
  // returning the target.
  seekId_ = 0;
  if (finished) fireTimeObservers(true);
  if (completion) completion(finished);
}

void MediaPlayer::engineSetTimeControlStatus(TimeControlStatus status) {
  const TimeControlStatus old = timeControlStatus_.get();
  if (old == status) return;
  auto self = shared_from_this();
  timeControlStatus_.set(status);
  // True only when playing is entered or left; paused to waiting runs no time observers.
  if ((old == TimeControlStatus::playing) != (status == TimeControlStatus::playing)) {
    fireTimeObservers(true);
  }
}

void MediaPlayer::engineTimeAdvanced() {
  fireTimeObservers(false);
}
void MediaPlayer::engineTimeJumped() {
  fireTimeObservers(true);
}

void MediaPlayer::engineItemReachedEnd() {
  auto self = shared_from_this();
  auto item = currentItem_.get();
  if (!item) return;
  // Pausing comes before the notification, so a listener that calls play() to loop is not paused
  // again afterwards.
  if (actionAtItemEnd_ == ActionAtItemEnd::pause) {
    rate_.set(0.0f);
    engineSetRate(0.0f, false);
    engineSetTimeControlStatus(TimeControlStatus::paused);
  }
  // Observers run by the pause may have replaced the item; then nothing is posted.
  if (currentItem_.get() == item) item->postDidPlayToEndTime();
}

void MediaPlayer::engineItemFailedToPlayToEnd(std::optional<MediaError> error) {
  auto item = currentItem_.get();
  if (item) item->postFailedToPlayToEndTime(std::move(error));
}

TimeObserverToken MediaPlayer::addPeriodicTimeObserver(MediaTime interval,
                                                       TimeObserverBlock block) {
  const double s = interval.seconds();
  if (!interval.isNumeric() || !(s > 0) || !block) return {};
  auto o = std::make_shared<TimeObserver>();
  o->id = ++nextObserverId_;
  o->intervalSeconds = s;
  o->block = std::move(block);
  const double now = currentTime().seconds();
  // Starts at the boundary already passed: at 1.2 s with interval 0.5 the tick is 2, so the first
  // is due at 1.5 s. The small addend absorbs rounding: 0.3 / 0.1 falls just below 3 in doubles.
  o->lastTick = std::isfinite(now) ? static_cast<int64_t>(std::floor(now / s + 1e-9)) : 0;
  timeObservers_.push_back(o);
  return TimeObserverToken{o->id};
}

void MediaPlayer::removeTimeObserver(TimeObserverToken token) {
  for (auto it = timeObservers_.begin(); it != timeObservers_.end(); ++it) {
    if ((*it)->id == token.id) {
      (*it)->active = false;
      timeObservers_.erase(it);
      return;
    }
  }
}

void MediaPlayer::fireTimeObservers(bool all) {
  if (timeObservers_.empty()) return;
  auto self = shared_from_this();
  const MediaTime t = currentTime();
  const double secs = t.seconds();
  // Iterates over a copy because blocks may add or remove observers; a removed one is skipped
  // through its active flag.
  auto snapshot = timeObservers_;
  for (auto& o : snapshot) {
    if (!o->active) continue;
    const int64_t tick = std::isfinite(secs)
                             ? static_cast<int64_t>(std::floor(secs / o->intervalSeconds + 1e-9))
                             : o->lastTick;
    // With interval 0.5 and last tick 2, 1.4 s stays silent and 1.5 s fires. A step to 2.6 s gives
    // tick 5 and a single call, not one per missed boundary.
    if (!all && tick <= o->lastTick) {
      // Time went back: lowering the mark lets the boundaries ahead fire again.
      if (tick < o->lastTick) o->lastTick = tick;
      continue;
    }
    o->lastTick = tick;
    o->block(t);
  }
}

double MediaPlayer::nextTimeObserverDueSeconds() const {
  double due = std::numeric_limits<double>::infinity();
  for (auto& o : timeObservers_) due = std::min(due, (o->lastTick + 1) * o->intervalSeconds);
  return due;
}

// Friendship with MediaItem is not inherited, so engine subclasses reach markFailed on a foreign
// item through here.
void MediaPlayer::failForeignItem(MediaItem& item) {
  item.markFailed(makeMediaError(kMediaErrorUnknown, "The item was made by another media engine"));
}

}  // namespace platform
