// FlowRegulator: pauses a source while too many of its bytes wait for a slow sink, and lets it
// go on once they have drained, with two thresholds so that it does not flap. The one flow
// control of the process: the relay holds its upstream transfer while the player's socket has too
// much queued, and the HTTP media source holds its transfer while the pipeline has not read
// what came.
//
// Threads: regulate() may be called from any number of threads at once, typically from the
// source's delivery after bytes were queued and from the sink's completions after bytes left.
// Calls never overlap in `apply`, and `apply` is called without the regulator's lock held. A call
// that comes while another is applying a change makes that one look at the queue again before
// it returns, so whatever the order of the threads, the state once they are all done matches
// the queue as it was last changed. `queued` runs under the regulator's lock: it may take the
// lock that guards the queue, so that lock must not be held while calling regulate().
#pragma once

#include <cstddef>
#include <mutex>

namespace platform {

class FlowRegulator {
 public:
  FlowRegulator(std::size_t pauseAbove, std::size_t resumeBelow)
      : pauseAbove_(pauseAbove), resumeBelow_(resumeBelow) {}

  // `queued()` gives the bytes waiting now; `apply(true)` pauses the source, `apply(false)` lets
  // it go on. Call after every change of the queue.
  template <class Queued, class Apply>
  void regulate(Queued&& queued, Apply&& apply) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (regulating_) {
      recheck_ = true;
      return;
    }
    regulating_ = true;
    do {
      recheck_ = false;
      const std::size_t now = queued();
      const bool pause = paused_ ? now >= resumeBelow_ : now > pauseAbove_;
      if (pause == paused_) continue;
      paused_ = pause;
      lock.unlock();
      apply(pause);
      lock.lock();
      recheck_ = true;  // the queue may have moved while the change went out
    } while (recheck_);
    regulating_ = false;
  }

  bool paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }

 private:
  const std::size_t pauseAbove_;
  const std::size_t resumeBelow_;
  mutable std::mutex mutex_;
  bool paused_ = false;
  bool regulating_ = false;
  bool recheck_ = false;
};

}  // namespace platform
