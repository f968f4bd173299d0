#include "platform/device/audio_session.h"

#include <algorithm>
#include <cmath>

namespace platform {

AudioSession& AudioSession::shared() {
  static AudioSession* session = new AudioSession();
  return *session;
}

bool AudioSession::setCategory(const std::string& category) {
  if (category.empty()) return false;
  std::lock_guard lock(mutex_);
  category_ = category;
  return true;
}

std::string AudioSession::category() const {
  std::lock_guard lock(mutex_);
  return category_;
}

bool AudioSession::setMode(const std::string& mode) {
  if (mode.empty()) return false;
  std::lock_guard lock(mutex_);
  mode_ = mode;
  return true;
}

std::string AudioSession::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

bool AudioSession::setActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
  return true;
}

bool AudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

double AudioSession::outputVolume() const {
  std::lock_guard lock(mutex_);
  return outputVolume_;
}

void AudioSession::setOutputVolume(double volume) {
  if (std::isnan(volume)) return;
  std::lock_guard lock(mutex_);
  outputVolume_ = std::clamp(volume, 0.0, 1.0);
}

void AudioSession::reset() {
  std::lock_guard lock(mutex_);
  category_ = kCategoryAmbient;
  mode_ = kModeDefault;
  active_ = false;
  outputVolume_ = 1.0;
}

}  // namespace platform
