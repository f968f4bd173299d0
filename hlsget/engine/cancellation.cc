/*
 * The flag and the list change under one mutex, so a stop action is either queued before cancel()
 * takes the list or run at once by onCancel().
 */
#include "hlsget/engine/cancellation.h"

namespace hlsget {

void Cancellation::cancel() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    stops.swap(stops_);
  }
  // Outside the lock, a stop action may call isCancelled() without deadlock.
  for (auto& stop : stops) stop();
}

bool Cancellation::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void Cancellation::onCancel(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_) {
      stops_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

}  // namespace hlsget
