/*
 * Moves an item to ready or failed, posts its end-of-playback notifications and answers track
 * switches for items that offer none. Failure is final: both mark methods return early once the
 * status is failed, so a late ready report cannot revive the item.
 */
#include "platform/media/media_item.h"

#include "platform/engine/main_loop.h"
#include "platform/media/notification_center.h"

namespace platform {

MediaItem::MediaItem(std::shared_ptr<MediaAsset> asset) : asset_(std::move(asset)) {}
MediaItem::~MediaItem() = default;

void MediaItem::markReadyToPlay(MediaTime duration, std::vector<MediaTimeRange> loaded) {
  if (status_.get() == MediaItemStatus::failed) return;
  duration_.set(duration);
  loadedTimeRanges_.set(std::move(loaded));
  status_.set(MediaItemStatus::readyToPlay);
}

void MediaItem::markFailed(std::optional<MediaError> error) {
  if (status_.get() == MediaItemStatus::failed) return;
  // Stored before the status because error_ has no observers of its own; status observers read it
  // when told of the failure.
  error_ = std::move(error);
  status_.set(MediaItemStatus::failed);
}

void MediaItem::postDidPlayToEndTime() {
  // Holds the item until post returns, even if an observer drops the last other reference. The
  // item must be owned by a shared_ptr.
  auto keep = shared_from_this();
  NotificationCenter::defaultCenter().post(
      Notification{kMediaItemDidPlayToEndTimeNotification, this, {}});
}

void MediaItem::postFailedToPlayToEndTime(std::optional<MediaError> error) {
  auto keep = shared_from_this();
  Notification n{kMediaItemFailedToPlayToEndTimeNotification, this, {}};
  if (error) n.userInfo[kMediaItemFailedToPlayToEndTimeErrorKey] = *error;
  NotificationCenter::defaultCenter().post(n);
}

void MediaItem::selectAudioTrack(int, TrackSwitchDone done) {
  runOnMain([done = std::move(done)] {
    done(makeMediaError(kMediaErrorUnknown, "This item has no audio tracks to choose from"));
  });
}

void MediaItem::selectSubtitlesTrack(std::optional<int>, TrackSwitchDone done) {
  runOnMain([done = std::move(done)] {
    done(makeMediaError(kMediaErrorUnknown, "This item has no subtitles to choose from"));
  });
}

}  // namespace platform
