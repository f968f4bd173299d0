// The host's audio session: one per process. It records the category and mode that a player
// asks for, whether the session is active, and the output volume (0..1) that the application's
// music player sets and that players read.
//
// Threads: every member may be called from any thread; reads and writes are atomic as a whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class AudioSession {
 public:
  // Categories and modes the application uses; any other text is recorded as given.
  static constexpr const char* kCategoryPlayback = "playback";
  static constexpr const char* kCategoryAmbient = "ambient";
  static constexpr const char* kModeDefault = "default";
  static constexpr const char* kModeMoviePlayback = "moviePlayback";

  // The process's session, created on first use and never destroyed.
  static AudioSession& shared();

  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // Records the category (e.g. "playback"); returns false, leaving it unchanged, when empty.
  bool setCategory(const std::string& category);
  std::string category() const;

  // Records the mode (e.g. "moviePlayback"); returns false, leaving it unchanged, when empty.
  bool setMode(const std::string& mode);
  std::string mode() const;

  // Activates or deactivates the session; always succeeds on this host.
  bool setActive(bool active);
  bool isActive() const;

  // Output volume of the session, 0..1 (default 1.0). Values outside are clamped; NaN is ignored.
  double outputVolume() const;
  void setOutputVolume(double volume);

  // Called with the new output volume after each change, on the thread that made it, with no
  // lock held. The session holds the observer weakly: it ends when its owner drops it.
  using VolumeObserver = std::function<void(double volume)>;
  void addOutputVolumeObserver(const std::shared_ptr<VolumeObserver>& observer);

  // Puts back the defaults (category "ambient", mode "default", inactive, volume 1.0, which
  // observers hear of); for tests.
  void reset();

 private:
  AudioSession() = default;

  mutable std::mutex mutex_;
  std::string category_ = kCategoryAmbient;
  std::string mode_ = kModeDefault;
  bool active_ = false;
  double outputVolume_ = 1.0;
  std::vector<std::weak_ptr<VolumeObserver>> volumeObservers_;
};

}  // namespace platform
