// Subtitles in the GStreamer engine's pictures (the rules of choice and timing: subtitles.h).
//
// - The overlay: a textoverlay element that playbin runs as its video filter, so that every
//   picture reaching the player's frame store (and every view's snapshot) carries the text of the
//   cues showing at its stream time. A probe on its video input asks the item's SubtitleTrack for
//   that text as each picture passes; with no cues it draws nothing.
// - The loader: once the pipeline has an HLS demuxer, it reads the entry playlist again through
//   the URL layer (with the asset's request headers), picks the rendition, reads its playlist
//   and then its WebVTT segments one after the other, adding each one's cues to the track. It
//   reads a playlist once (a live rendition's later segments are not followed).
//
// Threads: makeSubtitleOverlay and SubtitleLoader's members on the main thread; the probe runs on
// the streaming thread of the video path, the loader's fetches on the URL session's delivery
// queue; both reach the track only through its own lock.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "platform/media/media_asset.h"
#include "platform/media/subtitles.h"

namespace platform::media_detail {

// A new (floating) overlay that shows `track`'s cues; null when textoverlay is not installed.
GstElement* makeSubtitleOverlay(std::shared_ptr<SubtitleTrack> track);

// True when `pipeline` holds an HLS demuxer.
bool hasHlsDemuxer(GstElement* pipeline);

class SubtitleLoader {
 public:
  // Starts reading the subtitles of the HLS stream at `entryURL` into `track`.
  SubtitleLoader(std::string entryURL, MediaHeaderMap headers,
                 std::shared_ptr<SubtitleTrack> track);
  // Ends the request in flight; nothing more is added to the track.
  ~SubtitleLoader();
  SubtitleLoader(const SubtitleLoader&) = delete;
  SubtitleLoader& operator=(const SubtitleLoader&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::media_detail
