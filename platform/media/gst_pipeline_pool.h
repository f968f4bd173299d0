// The engine's idle playbins, kept for its next items.
//
// A new playbin builds its list of the element factories it may plug (every decoder, demuxer and
// parser of the registry, filtered and sorted) on its first item; a playbin that has played before
// keeps that list. Taking a kept one saves several milliseconds of every open after the first.
//
// A playbin comes back only in NULL (its threads gone and its bus flushed) with nothing of its
// item left on it: no sinks, no handlers of the item's own. Every playbin the pool makes has the
// error watch of gst_error_watch.h installed once, for all the items it will carry.
//
// Threads: main thread only, like the items that use it.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <vector>

#include "platform/media/gst_holders.h"

namespace platform::media_detail {

class PipelinePool {
 public:
  // At most this many idle playbins are kept; more are released.
  static constexpr std::size_t kMaxIdle = 2;

  PipelinePool();
  ~PipelinePool();
  PipelinePool(const PipelinePool&) = delete;
  PipelinePool& operator=(const PipelinePool&) = delete;

  // An idle playbin, else a new one; none when playbin is not installed.
  GstObjectPtr<GstElement> take();
  // Takes back `pipeline`, which must be in NULL with its item's sinks and handlers removed.
  void give(GstObjectPtr<GstElement> pipeline);

  // Releases the idle playbins of every pool, so that none is left when the engine's threads end.
  static void releaseAllIdle();

 private:
  std::vector<GstObjectPtr<GstElement>> idle_;
};

}  // namespace platform::media_detail
