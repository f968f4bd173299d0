// The reaper: lets go of serial queues whose last holder cannot do it where it is. A queue cannot
// be destroyed on its own thread (it would join itself), and a URL transfer thread must not wait
// for a queue's work. What is handed over is kept until it is ready (a queue has run what was
// posted to it before the hand-over), then the reaper's thread lets go of the queue (destroying it
// and joining its thread when that was its last holder).
//
// The reaper's thread runs while something is handed over and not yet let go of, and then ends;
// the next hand-over joins the ended thread before it starts another. The reaper is closed when
// the process ends (or the library that holds it is unloaded): its thread is joined, every queue
// it still holds is let go of (work they have not run is dropped). After that, a hand-over lets go
// at once, except on the queue's own thread, where it is kept to the end of the process.
//
// Handing over needs no memory and never throws: its place is a `Ticket` taken ahead (a queue's
// drain mark is posted when there is memory for it; without, the queue counts as drained). Should
// no thread be free to start, what is handed over waits for the next hand-over, `waitUntilIdle()`
// or the end of the process.
//
// Threads: every member may be called from any thread; `waitUntilIdle()` not from a thread whose
// hand-over it would wait for.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {

class Reaper {
 public:
  struct Entry {
    std::shared_ptr<DispatchQueue> shared;  // let go of once ready
    std::unique_ptr<DispatchQueue> owned;   // destroyed once ready
    std::shared_ptr<std::atomic<bool>> ready;
    std::function<void()> then;  // runs once the rest has been let go of
  };
  // One hand-over's place, taken ahead; handing over empties it.
  using Ticket = std::list<Entry>;
  // Throws std::bad_alloc.
  static Ticket ticket();

  // Destroys `queue` (its last holder) on the reaper's thread, then runs `then` (may be empty).
  static void destroy(std::unique_ptr<DispatchQueue> queue, Ticket& ticket,
                      std::function<void()> then = {}) noexcept;
  // Lets go of `queue` once everything posted to it so far has run.
  static void releaseWhenDrained(std::shared_ptr<DispatchQueue> queue, Ticket& ticket) noexcept;
  // Waits until everything handed over so far has been let go of.
  static void waitUntilIdle();

  // A serial queue whose last holder may go on the queue's own thread (it is then destroyed by
  // the reaper). `destroyed` (may be empty) runs once the queue has been destroyed and its thread
  // joined, on the thread that did it. Throws std::bad_alloc and std::system_error.
  static std::shared_ptr<DispatchQueue> makeQueue(std::string label,
                                                  std::function<void()> destroyed = {});
  // Whether `queue` was made by makeQueue, so that its last holder may go on its own thread.
  static bool madeByMakeQueue(const std::shared_ptr<DispatchQueue>& queue);

  // Makes the reaper ready, so that it is closed after whatever calls this first is destroyed
  // at the end of the process: for process-wide objects whose destructors hand over.
  static void prepare();
};

}  // namespace platform
