// A cancellation flag that work of one task shares: the playlist load, its save and the final
// write check it, and a transfer in flight registers how to stop itself. cancel() marks the flag,
// then runs every registered stop action once, outside the lock.
//
// Threads: every member may be called from any thread. Stop actions run on the thread that calls
// cancel(), or at once on the registering thread when the flag is already set.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace hlsget {

class Cancellation {
 public:
  static std::shared_ptr<Cancellation> make() { return std::make_shared<Cancellation>(); }

  void cancel();
  bool isCancelled() const;
  // Runs `stop` when the flag is set: later from cancel(), or now when it is set already.
  void onCancel(std::function<void()> stop);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> stops_;
};

// True when `c` is given and set.
inline bool isCancelled(const std::shared_ptr<Cancellation>& c) {
  return c && c->isCancelled();
}

}  // namespace hlsget
