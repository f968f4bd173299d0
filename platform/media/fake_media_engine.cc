/*
 * A media engine driven by hand: nothing is decoded and no clock runs. Callers change item state,
 * stall, finish seeks and advance time, and the results are reported through the base classes'
 * engine and mark methods. Changes that affect playback meet in itemStateChanged, which derives
 * the time control status from the rate, the item and the stall flag. Requests from the base
 * player are also logged as text in calls_. The engine tracks what it made through weak pointers,
 * so it keeps nothing alive.
 */
#include "platform/media/fake_media_engine.h"

#include <cmath>
#include <cstdio>

namespace platform {

namespace {
std::string number(double v) {
  // Six significant digits hide float widening, so a volume of 0.1f is logged as "volume 0.1".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
}  // namespace

// ---- FakeMediaItem ----

FakeMediaItem::FakeMediaItem(std::shared_ptr<MediaAsset> asset) : MediaItem(std::move(asset)) {}

// Gives null for no player or one of another type; callers then skip the player update.
static std::shared_ptr<FakeMediaPlayer> fakePlayerOf(const std::shared_ptr<MediaPlayer>& p) {
  return std::dynamic_pointer_cast<FakeMediaPlayer>(p);
}

void FakeMediaItem::becomeReady(MediaTime duration, std::vector<MediaTimeRange> loaded,
                                bool likelyToKeepUp) {
  // Holds the item for the whole call, so it survives even if something called below drops the
  // last outside reference.
  auto keep = shared_from_this();
  markReadyToPlay(duration, std::move(loaded));
  setPlaybackBufferEmpty(false);
  setPlaybackLikelyToKeepUp(likelyToKeepUp);
  // Comes last so that the player judges the item with its status and both buffer flags already
  // updated.
  if (auto p = fakePlayerOf(player())) p->itemStateChanged();
}

void FakeMediaItem::fail(std::optional<MediaError> error) {
  auto keep = shared_from_this();
  markFailed(std::move(error));
  if (auto p = fakePlayerOf(player())) p->itemStateChanged();
}

void FakeMediaItem::setLikelyToKeepUp(bool v) {
  auto keep = shared_from_this();
  setPlaybackLikelyToKeepUp(v);
  if (auto p = fakePlayerOf(player())) {
    // Running dry while playing latches a stall. Without it, a player told not to wait for the
    // buffer would still count as playable.
    if (!v && p->timeControlStatus() == TimeControlStatus::playing) p->stalled_ = true;
    if (v) p->stalled_ = false;
    p->itemStateChanged();
  }
}

// Only posts the notification; the stall flag and time control status are not recomputed here.
void FakeMediaItem::failToPlayToEnd(std::optional<MediaError> error) {
  auto keep = shared_from_this();
  postFailedToPlayToEndTime(std::move(error));
}

// ---- FakeMediaPlayer ----

FakeMediaPlayer::FakeMediaPlayer() = default;

FakeMediaItem* FakeMediaPlayer::item() const {
  return dynamic_cast<FakeMediaItem*>(currentItem().get());
}

void FakeMediaPlayer::itemStateChanged() {
  if (engineRate_ <= 0) return;  // paused: pause() itself reports the status
  auto* it = item();
  // With a ready item, no stall and a buffer not likely to keep up, the player waits if
  // waitForBuffer_ is true and plays if it is false.
  const bool playable = it && it->status() == MediaItemStatus::readyToPlay && !stalled_ &&
                        (it->isPlaybackLikelyToKeepUp() || !waitForBuffer_);
  engineSetTimeControlStatus(playable ? TimeControlStatus::playing
                                      : TimeControlStatus::waitingToPlayAtSpecifiedRate);
}

void FakeMediaPlayer::engineReplaceItem(const std::shared_ptr<MediaItem>&,
                                        const std::shared_ptr<MediaItem>& newItem) {
  calls_.push_back(newItem ? "replaceCurrentItem" : "replaceCurrentItem(none)");
  time_ = MediaTime::zero();
  // A stall belongs to the old item and must not hold back the new one.
  stalled_ = false;
  if (newItem && !dynamic_cast<FakeMediaItem*>(newItem.get())) failForeignItem(*newItem);
  itemStateChanged();
}

// The stall flag is left alone, so a stalled player given a new rate still waits until resume, a
// likely-to-keep-up report or an item change clears it.
void FakeMediaPlayer::engineSetRate(float rate, bool waitForBuffer) {
  calls_.push_back(rate > 0 ? "rate " + number(rate) : "pause");
  engineRate_ = rate;
  waitForBuffer_ = waitForBuffer;
  itemStateChanged();
}

void FakeMediaPlayer::engineSeek(MediaTime target, MediaTime, MediaTime, uint64_t) {
  calls_.push_back("seek " + number(target.seconds()));
  // time_ stays put until completeSeek; an interrupted seek never moves it.
  seekTarget_ = target;
  if (autoCompleteSeeks) completeSeek();
}

void FakeMediaPlayer::engineSetVolume(float v) {
  calls_.push_back("volume " + number(v));
}

void FakeMediaPlayer::completeSeek() {
  if (!isSeeking()) return;
  auto keep = shared_from_this();
  // The time is set before the end is reported, so code run by that report can already read the
  // target.
  time_ = seekTarget_;
  engineSeekEnded(runningSeekId(), true);
}

void FakeMediaPlayer::interruptSeek() {
  if (!isSeeking()) return;
  auto keep = shared_from_this();
  engineSeekEnded(runningSeekId(), false);
}

void FakeMediaPlayer::advance(double seconds) {
  // Written as a negation so that NaN is refused along with zero and negative steps.
  if (!(seconds > 0) || timeControlStatus() != TimeControlStatus::playing || isSeeking()) return;
  auto keep = shared_from_this();
  auto* it = item();
  if (!it) return;
  const double start = time_.seconds();
  // From 1 s at rate 2, a step of 1.5 s targets 4 s. With a 3 s duration and observers due every
  // 0.5 s from 1.5 s, the loop stops at 1.5, 2 and 2.5, then reachEnd takes over.
  const double target = start + seconds * engineRate_;
  const MediaTime dur = it->duration();
  // Without a numeric duration the end is infinite, so a finite step cannot reach it.
  const double end = dur.isNumeric() ? dur.seconds() : INFINITY;
  double due = nextTimeObserverDueSeconds();
  while (due <= target && due < end) {
    time_ = MediaTime::withSeconds(due, 1000);
    engineTimeAdvanced();
    // An observer may pause the player or swap the item; the rest of the step is then dropped.
    if (timeControlStatus() != TimeControlStatus::playing || currentItem().get() != it) return;
    const double next = nextTimeObserverDueSeconds();
    // A due time that does not move forward would loop forever.
    if (!(next > due)) break;
    due = next;
  }
  if (target >= end) {
    reachEnd();
    return;
  }
  time_ = MediaTime::withSeconds(target, 1000);
  engineTimeAdvanced();
}

void FakeMediaPlayer::reachEnd() {
  auto* it = item();
  if (!it) return;
  auto keep = shared_from_this();
  // Lands exactly on the duration; when that is unknown, the time stays where it was.
  if (it->duration().isNumeric()) time_ = it->duration();
  engineItemReachedEnd();
}

void FakeMediaPlayer::stall() {
  // Has no effect while paused, so a stall cannot be prepared before playback is requested.
  if (engineRate_ <= 0) return;
  stalled_ = true;
  itemStateChanged();
}

void FakeMediaPlayer::resume() {
  stalled_ = false;
  itemStateChanged();
}

void FakeMediaPlayer::setVideoFrame(std::shared_ptr<const VideoFrame> frame) {
  frame_ = std::move(frame);
  // Counts every call, even one that passes the same frame or null.
  ++frameSerial_;
}

// ---- FakeMediaEngine ----

std::shared_ptr<MediaPlayer> FakeMediaEngine::makePlayer() {
  auto p = std::make_shared<FakeMediaPlayer>();
  players_.push_back(p);
  return p;
}

std::shared_ptr<MediaItem> FakeMediaEngine::makeItem(std::shared_ptr<MediaAsset> asset) {
  auto i = std::make_shared<FakeMediaItem>(std::move(asset));
  items_.push_back(i);
  return i;
}

// Expired entries are skipped and creation order is kept, so an object's index can shift as
// earlier ones die.
template <class T>
static std::vector<std::shared_ptr<T>> lockAll(const std::vector<std::weak_ptr<T>>& v) {
  std::vector<std::shared_ptr<T>> out;
  for (auto& w : v)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<FakeMediaPlayer>> FakeMediaEngine::players() const {
  return lockAll(players_);
}
std::vector<std::shared_ptr<FakeMediaItem>> FakeMediaEngine::items() const {
  return lockAll(items_);
}
// Refers to the last player made, not the last one alive: null once that one is gone, even if
// earlier ones remain.
std::shared_ptr<FakeMediaPlayer> FakeMediaEngine::lastPlayer() const {
  return players_.empty() ? nullptr : players_.back().lock();
}
std::shared_ptr<FakeMediaItem> FakeMediaEngine::lastItem() const {
  return items_.empty() ? nullptr : items_.back().lock();
}

}  // namespace platform
