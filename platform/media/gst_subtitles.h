// Subtitles in the GStreamer engine's pictures (the rules of choice and timing: subtitles.h).
//
// - The overlay: a textoverlay element that playbin runs as its video filter, so that every
//   picture reaching the player's frame store (and every view's snapshot) carries the text of the
//   cues showing at its stream time. A probe on its video input asks the item's SubtitleTrack for
//   that text as each picture passes; with no cues it draws nothing.
// - The capture: the entry playlist as the pipeline's HLS demuxer reads it (a probe on the
//   demuxer's input), so that the server is not asked for it again.
// - The loader: from that playlist it picks the rendition and reads its playlist and then its
//   WebVTT segments through the URL layer (with the asset's request headers), one after the
//   other, adding each one's cues to the track. A live rendition's playlist (no end list) is read
//   again a target duration after its segments have been read (or a request failed), and the
//   segments new in it are read in turn.
//
// Threads: makeSubtitleOverlay, captureEntryPlaylist and SubtitleLoader's members on the main
// thread; the probes run on streaming threads (the overlay's on the video path's), the loader's
// fetches on the URL session's delivery queue (a live rendition's next reading starts from a
// timer on the main thread); they reach the track and the capture only through their own locks.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/media_asset.h"
#include "platform/media/subtitles.h"

namespace platform::media_detail {

// A new (floating) overlay that shows `track`'s cues; null when textoverlay is not installed.
GstElement* makeSubtitleOverlay(std::shared_ptr<SubtitleTrack> track);

// The entry playlist of an HLS pipeline, as its demuxer reads it.
class PlaylistCapture {
 public:
  // Runs once the playlist has been read whole, on the streaming thread that read it.
  explicit PlaylistCapture(std::function<void()> onComplete) : onComplete_(std::move(onComplete)) {}
  // The playlist, once read whole (the first demuxer's that reads one).
  std::optional<std::string> text() const;
  // The demuxer's input: bytes, then the end.
  void append(std::string_view bytes);
  void complete();

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool complete_ = false;
  std::function<void()> onComplete_;
};

// Follows the HLS demuxers that `pipeline`'s decoding bins add, into `capture`.
void captureEntryPlaylist(GstElement* pipeline, std::shared_ptr<PlaylistCapture> capture);

class SubtitleLoader {
 public:
  // Starts reading the subtitles that `masterPlaylist` (read from `entryURL`) names into `track`:
  // the rendition whose URI is `renditionURI` as the master writes it (none: the one
  // chooseSubtitlesRendition picks). `firstCues` runs once, on the URL session's delivery queue
  // (never after the loader has gone): true once the rendition's first segment is in the track
  // (or its playlist has none), false when its playlist or that segment cannot be read.
  SubtitleLoader(const std::string& masterPlaylist, const std::string& entryURL,
                 HttpHeaders headers, std::shared_ptr<SubtitleTrack> track,
                 std::optional<std::string> renditionURI = std::nullopt,
                 std::function<void(bool)> firstCues = {});
  // Ends the request in flight; nothing more is added to the track.
  ~SubtitleLoader();
  SubtitleLoader(const SubtitleLoader&) = delete;
  SubtitleLoader& operator=(const SubtitleLoader&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::media_detail
