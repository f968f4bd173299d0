/*
 * Keeps no volume of its own: both directions go through the shared audio session, which clamps
 * and notifies.
 */
#include "platform/device/music_player.h"

#include "platform/device/audio_session.h"

namespace platform {

std::shared_ptr<MusicPlayer> MusicPlayer::applicationMusicPlayer() {
  // Uses new because std::make_shared cannot reach the private constructor.
  static auto* player = new std::shared_ptr<MusicPlayer>(new MusicPlayer());
  return *player;
}

float MusicPlayer::volume() const {
  return static_cast<float>(AudioSession::shared().outputVolume());
}

void MusicPlayer::setVolume(float volume) {
  AudioSession::shared().setOutputVolume(volume);
}

}  // namespace platform
