// The application music player. Its volume is the output volume of the process's audio session,
// as on a phone, where the application player's volume moves the device volume: setting it here
// sets `AudioSession::shared().outputVolume()`, and every player that follows the session hears it.
//
// Threads: every member may be called from any thread.
#pragma once

#include <memory>

namespace platform {

class MusicPlayer {
 public:
  // The application's music player; every call returns the same player.
  static std::shared_ptr<MusicPlayer> applicationMusicPlayer();

  MusicPlayer(const MusicPlayer&) = delete;
  MusicPlayer& operator=(const MusicPlayer&) = delete;

  // 0..1; values outside are clamped and NaN is ignored by the session.
  float volume() const;
  void setVolume(float volume);

 private:
  MusicPlayer() = default;
};

}  // namespace platform
