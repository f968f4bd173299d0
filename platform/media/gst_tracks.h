// The audio and subtitles tracks of a GStreamer item: which there are, which plays or shows,
// and the switch from one to another.
//
// - Audio: playbin's audio streams. Of an HLS stream, its demuxer delivers the variant and each
//   AUDIO rendition of the variant's group as streams of their own, in step; playbin's selector
//   passes one of them to the audio sink. A stream is told apart by its stream id, which starts
//   with the id of the demuxer's output it comes from; those outputs are the variant first, then
//   the renditions with a URI in the master's order. So each stream gets its rendition's language
//   and name (other streams, and every stream of a file, take their tags'). The default is set
//   on the selector as the streams appear, before any data flows. A switch sets the selector's
//   active stream: the new language follows what the sink has queued (about a second), with no
//   gap; it is done when the sink receives the new stream's start.
// - Subtitles: the SUBTITLES renditions with a URI of the first variant's group, shown through
//   the item's overlay and cue loader (gst_subtitles.h); this class keeps which one shows.
//
// Threads: members on the main thread. The playbin's signal, the demuxer's pads and the sink's
// probe run on streaming threads and reach the shared state under its own lock, never held while
// GStreamer is called; what they find is handed to the main thread.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/gst_subtitles.h"
#include "platform/media/media_item.h"
#include "platform/media/media_tracks.h"

namespace platform::media_detail {

class GstTracks : public std::enable_shared_from_this<GstTracks> {
 public:
  // Follows `playbin` (its audio sink `audioSink`) and the entry playlist `master` (null for a
  // file). `changed` runs on the main thread, on a later turn, when list() may have changed.
  static std::shared_ptr<GstTracks> attach(GstElement* playbin, GstElement* audioSink,
                                           std::shared_ptr<PlaylistCapture> master,
                                           std::function<void()> changed);
  // A switch still running ends with an error.
  ~GstTracks();
  GstTracks(const GstTracks&) = delete;
  GstTracks& operator=(const GstTracks&) = delete;

  MediaTrackList list() const;

  // Switches to audio track `id`; `done` as MediaItem's. `now`: the pipeline plays, and the
  // switch is done when the sink receives the new stream. Otherwise (paused, at the end) the
  // choice is kept and made when playback goes on (applyChoice), and `done` runs at once:
  // GStreamer's selector, switched while its streams wait paused, can lock up at the next
  // flushing seek.
  void selectAudio(int id, MediaItem::TrackSwitchDone done, bool now);
  // Sets the selector to a choice kept while paused; the pipeline is about to play.
  void applyChoice();

  // Subtitles: the URI (as the master writes it) of track `id`, or none for an unknown id.
  std::optional<std::string> subtitlesURI(int id) const;
  // The track shown now (none: hidden); changes list().
  void setShownSubtitles(std::optional<int> id);

  // Ends a running audio switch with `why` (the item stopped, failed or ended).
  void endSwitch(const std::string& why, bool asDone);

  // The tone of the audio that the sink received lately (see gstAudioSinkFrequency).
  std::optional<double> sinkFrequency();

  struct Shared;

 private:
  GstTracks() = default;
  void onPlayingStream(const std::string& streamId);
  void finishSwitch(std::optional<MediaError> error);

  std::shared_ptr<Shared> shared_;
  GstElement* playbin_ = nullptr;  // not held: the item lets go of this object first
  std::function<void()> changed_;
  std::shared_ptr<PlaylistCapture> master_;
  // The subtitles shown: none hidden; unset, the default until the first choice.
  std::optional<std::optional<int>> shownSubtitles_;
  struct Pending {
    std::string streamId;
    MediaItem::TrackSwitchDone done;
  };
  std::optional<Pending> pending_;
  int keptIndex_ = -1;  // playbin's index of a choice made while paused; -1: none
};

}  // namespace platform::media_detail
