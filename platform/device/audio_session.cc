/*
 * Keeps the process's audio category, mode, active flag and output volume behind one mutex. A
 * volume change updates the state under the lock, collects the observers that are still alive, and
 * calls them once the lock is released. A reset takes the same path for its volume, so observers
 * hear of it.
 */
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
  // NaN would pass through clamp and then differ from any stored value, so it is turned away
  // first.
  if (std::isnan(volume)) return;
  volume = std::clamp(volume, 0.0, 1.0);
  std::vector<std::shared_ptr<VolumeObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    if (outputVolume_ == volume) return;
    outputVolume_ = volume;
    // One pass drops expired observers and takes strong references to the rest, which keeps them
    // alive through the calls below.
    std::erase_if(volumeObservers_, [&](const std::weak_ptr<VolumeObserver>& weak) {
      auto observer = weak.lock();
      if (!observer) return true;
      observers.push_back(std::move(observer));
      return false;
    });
  }
  for (const auto& observer : observers) (*observer)(volume);
}

void AudioSession::addOutputVolumeObserver(const std::shared_ptr<VolumeObserver>& observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  volumeObservers_.push_back(observer);
}

void AudioSession::reset() {
  {
    std::lock_guard lock(mutex_);
    category_ = kCategoryAmbient;
    mode_ = kModeDefault;
    active_ = false;
  }
  // Called after the block above has ended, because it takes the same non-recursive mutex.
  setOutputVolume(1.0);
}

}  // namespace platform
