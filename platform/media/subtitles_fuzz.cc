// The subtitle readers on arbitrary texts: master and media playlists (and the tracks a master
// offers), WebVTT segments, and the cue store fed with what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/media/media_tracks.h"
#include "platform/media/subtitles.h"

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
  }
  platform::SubtitleTrack track;
  track.addSegment(segment);
  track.addSegment(segment);  // a repeated segment adds nothing
  if (track.cueCount() > segment.cues.size()) __builtin_trap();
  for (const auto& cue : segment.cues) (void)track.textAt(cue.start);
  return 0;
}
