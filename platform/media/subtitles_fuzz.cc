// The subtitle readers on arbitrary texts: master and media playlists (and the tracks a master
// offers), WebVTT segments (whose cues' markup holds nothing but escaped text and well-nested
// styles), and the cue store fed with what they read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/media/media_tracks.h"
#include "platform/media/subtitles.h"

namespace {

// Markup made of text, the five escapes and well-nested <b>, <i> and <u> spans, and nothing else.
bool safeMarkup(std::string_view m) {
  std::string open;
  for (size_t i = 0; i < m.size();) {
    if (m[i] == '<') {
      const bool closing = m.substr(i, 2) == "</";
      const size_t at = i + (closing ? 2 : 1);
      if (at + 1 >= m.size() || m[at + 1] != '>') return false;
      const char kind = m[at];
      if (kind != 'b' && kind != 'i' && kind != 'u') return false;
      if (closing) {
        if (open.empty() || open.back() != kind) return false;
        open.pop_back();
      } else {
        open.push_back(kind);
      }
      i = at + 2;
    } else if (m[i] == '&') {
      bool known = false;
      for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        if (m.substr(i, e.size()) == e) {
          i += e.size();
          known = true;
          break;
        }
      }
      if (!known) return false;
    } else if (m[i] == '>' || m[i] == '"' || m[i] == '\'') {
      return false;
    } else {
      ++i;
    }
  }
  return open.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::chooseSubtitlesRendition(text);
  (void)platform::playlistSegmentURIs(text);
  const platform::HlsMasterTracks tracks = platform::readMasterTracks(text);
  for (const auto& r : tracks.subtitles) {
    if (r.uri.empty()) __builtin_trap();  // only renditions that can be shown
  }
  const auto chosen = platform::defaultAudioRendition(tracks.audio, {"en", "de"});
  if (chosen && *chosen >= tracks.audio.size()) __builtin_trap();
  const platform::WebVttSegment segment = platform::parseWebVtt(text);
  for (const auto& cue : segment.cues) {
    if (!(cue.end > cue.start) || cue.text.empty()) __builtin_trap();
    if (!safeMarkup(cue.markup)) __builtin_trap();
  }
  (void)platform::livePlaylistReload(text);
  platform::SubtitleTrack track;
  track.addSegment(segment);
  track.addSegment(segment);  // a repeated segment adds nothing
  if (track.cueCount() > segment.cues.size()) __builtin_trap();
  for (const auto& cue : segment.cues) (void)track.textAt(cue.start);
  return 0;
}
