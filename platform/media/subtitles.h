// Subtitles of an HLS stream as the media engine shows them: the rendition it picks from a master
// playlist, the segments of that rendition's playlist, the cues of a WebVTT segment, and the cue
// store that the video path asks for the text of each picture.
//
// Which subtitles are shown: the SUBTITLES rendition marked DEFAULT=YES, else the one marked
// FORCED=YES, of the subtitles group that the first variant names (of every SUBTITLES rendition
// when no variant names a group). With none so marked, none are shown.
//
// Times: a cue's times are on the stream's timeline. A segment's X-TIMESTAMP-MAP
// (MPEGTS:m,LOCAL:l) places its cues at cue - l + m / 90000, counted from the map of the first
// segment added (segments are added in playlist order); a segment without a map is taken as it
// is.
//
// Threads: the parsers are pure functions, callable from any thread. A SubtitleTrack may be used
// from any thread (its cues are guarded by its own lock, held only within its members).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SubtitleCue {
  double start = 0;  // seconds on the stream's timeline
  double end = 0;
  std::string text;  // plain text (markup and tags of the cue removed), lines joined by "\n"
  // The same as Pango markup: the cue's <b>, <i> and <u> spans kept (well nested), its other
  // tags dropped, and all of its text escaped (nothing in a cue can inject markup).
  std::string markup;
};

// The value of `name` in an HLS attribute list (RFC 8216 section 4.2: NAME=VALUE pairs, values
// plain or quoted), without its quotes; none when the list does not have it.
std::optional<std::string_view> hlsAttribute(std::string_view list, std::string_view name);

// The URI (as written) of the subtitles rendition to show, or none.
std::optional<std::string> chooseSubtitlesRendition(std::string_view masterPlaylist);

// The segment URIs of a media playlist, in order (as written).
std::vector<std::string> playlistSegmentURIs(std::string_view mediaPlaylist);

// For a live media playlist (no EXT-X-ENDLIST, not of type VOD): how long to wait, in seconds,
// before reading it again (its target duration, at most 60 s; 6 s when it states none). None for
// a playlist that is complete.
std::optional<double> livePlaylistReload(std::string_view mediaPlaylist);

// One WebVTT segment: its cues with the times it states, and the offset of its timestamp map
// (m / 90000 - l seconds) when it has one. Text that is not WebVTT gives no cues.
struct WebVttSegment {
  std::vector<SubtitleCue> cues;
  std::optional<double> mapOffset;
};
WebVttSegment parseWebVtt(std::string_view text);

class SubtitleTrack {
 public:
  // Adds the cues of one segment, placed by its map (see above). A cue that a segment repeats
  // (one that spans two segments) is kept once.
  void addSegment(const WebVttSegment& segment);
  // The text of the cues showing at `seconds`, one cue per line in order of start; "" for none.
  std::string textAt(double seconds) const;
  // The same as Pango markup (SubtitleCue::markup), one cue per line.
  std::string markupAt(double seconds) const;
  size_t cueCount() const;
  // Forgets every cue and the first segment's map (another rendition follows, or none).
  void clear();

 private:
  std::string joinedAt(double seconds, std::string SubtitleCue::*field) const;

  mutable std::mutex mutex_;
  std::optional<double> baseOffset_;  // the map of the first segment with one
  std::vector<SubtitleCue> cues_;     // sorted by start
  double longestCue_ = 0;             // seconds: how far back a cue showing now may start
};

}  // namespace platform
