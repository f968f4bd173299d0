// VideoPlayer's tracks: the `tracks` event and the audio and subtitles switches.
#include <utility>

#include "platform/media/media_item.h"
#include "platform/media/media_player.h"
#include "vidplay/player/player_names.h"
#include "vidplay/player/video_player.h"

namespace vidplay {

namespace {

FlutterValue trackList(const std::vector<platform::MediaTrack>& tracks) {
  FlutterList list;
  for (const platform::MediaTrack& t : tracks) {
    FlutterMap m;
    m.set(names::trackKeyId(), FlutterValue::int64(t.id));
    m.set(names::trackKeyLanguage(), t.language);
    m.set(names::trackKeyName(), t.name);
    m.set(names::trackKeySelected(), t.selected);
    list.push_back(FlutterValue(std::move(m)));
  }
  return FlutterValue(std::move(list));
}

using Reply = VideoPlayer::TrackReply;

void replyError(const Reply& reply, std::string code, std::string message) {
  reply(std::make_pair(std::move(code), std::move(message)));
}

// The engine's end of a switch as the reply.
platform::MediaItem::TrackSwitchDone switchDone(Reply reply) {
  return [reply = std::move(reply)](std::optional<platform::MediaError> error) {
    if (error) {
      replyError(reply, names::errTrackSwitchFailedCode(), error->message);
    } else {
      reply(std::nullopt);
    }
  };
}

}  // namespace

void VideoPlayer::emitTracks(const platform::MediaItem& item) {
  if (!readyHandled_ || item.tracks().empty()) return;
  if (tracksSent_ && *tracksSent_ == item.tracks()) return;
  tracksSent_ = item.tracks();
  FlutterMap value;
  value.set(names::tracksKeyAudio(), trackList(tracksSent_->audio));
  value.set(names::tracksKeySubtitles(), trackList(tracksSent_->subtitles));
  emit(PlayerEventKind::tracks, FlutterValue(std::move(value)));
}

void VideoPlayer::selectAudio(std::int64_t trackId, TrackReply reply) {
  auto item = player_->currentItem();
  if (disposed_ || !item || !readyHandled_) {
    replyError(reply, names::errNotReadyCode(), names::errNotReadyMessage());
    return;
  }
  const auto& audio = item->tracks().audio;
  if (trackId < 0 || std::uint64_t(trackId) >= audio.size()) {
    replyError(reply, names::errUnknownTrackCode(), names::errUnknownTrackMessage());
    return;
  }
  item->selectAudioTrack(int(trackId), switchDone(std::move(reply)));
}

void VideoPlayer::selectSubtitles(std::optional<std::int64_t> trackId, TrackReply reply) {
  auto item = player_->currentItem();
  if (disposed_ || !item || !readyHandled_) {
    replyError(reply, names::errNotReadyCode(), names::errNotReadyMessage());
    return;
  }
  const auto& subtitles = item->tracks().subtitles;
  if (trackId && (*trackId < 0 || std::uint64_t(*trackId) >= subtitles.size())) {
    replyError(reply, names::errUnknownTrackCode(), names::errUnknownTrackMessage());
    return;
  }
  item->selectSubtitlesTrack(trackId ? std::optional<int>(int(*trackId)) : std::nullopt,
                             switchDone(std::move(reply)));
}

}  // namespace vidplay
