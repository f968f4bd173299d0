/*
 * Passes the player's requests down to the current GStreamer item and folds that item's reports
 * back into one time control status. A change of wanted rate, item or pipeline state goes through
 * updateStatus, which ends by arming a one-shot timer; onTimer does the periodic work and arms the
 * next. Requests find their item through gstItem, which gives null for no item or one of another
 * engine, and they then do nothing or return a default.
 */
#include "platform/media/gst_media_player.h"

#include <algorithm>
#include <cmath>

#include "platform/media/gst_media_item.h"

namespace platform::media_detail {

GstMediaPlayer::~GstMediaPlayer() {
  timer_.reset();
  if (auto* item = gstItem()) item->stop();
}

std::optional<double> GstMediaPlayer::pipelineVolume() const {
  auto* item = gstItem();
  return item ? item->pipelineVolume() : std::nullopt;
}

void GstMediaPlayer::itemSeekEnded(uint64_t seekId, bool finished) {
  // Holds a reference for the whole call, since what runs below may drop the last one outside. The
  // timer is set anew because the seek moved the position its delay was computed from.
  auto self = shared_from_this();
  engineSeekEnded(seekId, finished);
  rescheduleTimer();
}

void GstMediaPlayer::itemReachedEnd() {
  auto self = shared_from_this();
  engineItemReachedEnd();
}

void GstMediaPlayer::itemFailedToPlayToEnd(const MediaError& e) {
  auto self = shared_from_this();
  // Pausing comes first, so that whoever hears of the failure finds a player that no longer asks
  // to play.
  pause();
  engineItemFailedToPlayToEnd(e);
}

void GstMediaPlayer::setPlayingState(bool playing) {
  playingState_ = playing;
  updateStatus();
}

void GstMediaPlayer::engineReplaceItem(const std::shared_ptr<MediaItem>& oldItem,
                                       const std::shared_ptr<MediaItem>& newItem) {
  if (auto* old = dynamic_cast<GstMediaItem*>(oldItem.get())) old->stop();
  frames_->clear();
  // Forgets the old pipeline's PLAYING; kept, it could make the new item count as playing before
  // its own pipeline reports.
  playingState_ = false;
  auto* item = dynamic_cast<GstMediaItem*>(newItem.get());
  if (newItem && !item) failForeignItem(*newItem);
  if (item) {
    item->start(std::static_pointer_cast<GstMediaPlayer>(shared_from_this()), audio_, frames_,
                effectiveVolume());
    item->setTargetRate(rate());
  }
  updateStatus();
}

void GstMediaPlayer::engineSetRate(float rate, bool waitForBuffer) {
  waitForBuffer_ = waitForBuffer;
  if (auto* item = gstItem()) item->setTargetRate(rate);
  if (rate > 0) updateStatus();
}

void GstMediaPlayer::engineSeek(MediaTime target, MediaTime, MediaTime, uint64_t seekId) {
  if (auto* item = gstItem()) item->seek(target, seekId);
}

MediaTime GstMediaPlayer::engineCurrentTime() const {
  auto* item = gstItem();
  return item ? item->position() : MediaTime::zero();
}

void GstMediaPlayer::engineSetVolume(float v) {
  if (auto* item = gstItem()) item->setVolume(v);
}

GstMediaItem* GstMediaPlayer::gstItem() const {
  return dynamic_cast<GstMediaItem*>(currentItem().get());
}

void GstMediaPlayer::updateStatus() {
  auto self = shared_from_this();
  TimeControlStatus s = TimeControlStatus::paused;
  if (rate() > 0) {
    auto* item = gstItem();
    // A positive rate alone is not playing: with any of these conditions unmet the status is
    // waiting, while rate 0 gives paused whatever the item's state.
    const bool playing = item && item->status() == MediaItemStatus::readyToPlay &&
                         item->isPrerolled() && !item->isBuffering() && !item->atEnd() &&
                         playingState_;
    s = playing ? TimeControlStatus::playing : TimeControlStatus::waitingToPlayAtSpecifiedRate;
  }
  engineSetTimeControlStatus(s);
  rescheduleTimer();
}

void GstMediaPlayer::rescheduleTimer() {
  timer_.reset();
  if (timeControlStatus() != TimeControlStatus::playing) return;
  const double now = engineCurrentTime().seconds();
  const double due = nextTimeObserverDueSeconds();
  double waitS = 0.25;
  if (std::isfinite(due) && std::isfinite(now)) {
    // Media time left becomes wall time through the rate: due 10.5, now 10.375 at rate 2 gives
    // 0.0625 s, a timer of 65 ms. An overdue observer gives 0, so 2 ms.
    waitS = std::clamp((due - now) / std::max(0.01f, rate()), 0.0, 0.25);
  }
  const guint ms = guint(std::ceil(waitS * 1000.0)) + 2;
  timer_.reset(g_timeout_source_new(ms));
  // Weak, so a pending timer does not keep the player alive; the source's destroy notify frees
  // this heap copy.
  auto* weak = new std::weak_ptr<MediaPlayer>(weak_from_this());
  g_source_set_callback(
      timer_.get(),
      [](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<MediaPlayer>*>(data)->lock();
        if (self) static_cast<GstMediaPlayer*>(self.get())->onTimer();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<MediaPlayer>*>(data); });
  g_source_attach(timer_.get(), g_main_context_default());
}

void GstMediaPlayer::onTimer() {
  auto self = shared_from_this();
  // The source has fired; forget it before anything can reschedule.
  timer_.reset();
  if (auto* item = gstItem()) {
    item->refreshLoadedRanges();
    item->checkLiveStall();
  }
  engineTimeAdvanced();
  rescheduleTimer();
}

}  // namespace platform::media_detail
