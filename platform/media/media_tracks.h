// The audio and subtitles tracks of a media item, as the player offers them for choice, and the
// rules that read them from an HLS master playlist.
//
// - A track has an id (its place in its list, from 0), a language (BCP 47 as the media gives
//   it, "" when unknown), a name ("" when none) and whether it is the one playing (audio) or
//   shown (subtitles). At most one track of each list is selected.
// - From a master: the AUDIO and SUBTITLES renditions (EXT-X-MEDIA) of the group of each type
//   that the first variant naming one names (of every rendition of the type when no variant
//   names a group), in the master's order.
// - The default audio is HLS's: the rendition marked DEFAULT=YES, else the first marked
//   AUTOSELECT=YES whose language matches one of the application's languages (RFC 4647 basic
//   filtering: a range matches a tag equal to it or that starts with it and a "-"; case does not
//   matter), else the first. Subtitles are shown only where marked DEFAULT or FORCED
//   (chooseSubtitlesRendition, subtitles.h).
//
// Threads: pure functions and plain values, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MediaTrack {
  int id = 0;
  std::string language;
  std::string name;
  bool selected = false;
  bool operator==(const MediaTrack&) const = default;
};

struct MediaTrackList {
  std::vector<MediaTrack> audio;
  std::vector<MediaTrack> subtitles;
  bool operator==(const MediaTrackList&) const = default;
  bool empty() const { return audio.empty() && subtitles.empty(); }
};

// One EXT-X-MEDIA rendition of a master playlist.
struct HlsRendition {
  std::string type;                          // "AUDIO", "SUBTITLES", ...
  std::string groupId, name, language, uri;  // uri as written; "" when the tag has none
  bool isDefault = false, autoselect = false, forced = false;
};

struct HlsMasterTracks {
  std::vector<HlsRendition> audio;      // of the variants' audio group
  std::vector<HlsRendition> subtitles;  // of their subtitles group, those with a URI
};

// The renditions that the player offers from `masterPlaylist`; empty lists for a media playlist.
HlsMasterTracks readMasterTracks(std::string_view masterPlaylist);

// Whether the language range `range` matches the tag `tag` (RFC 4647 basic filtering).
bool languageMatches(std::string_view range, std::string_view tag);

// The index in `audio` of the default audio rendition for `appLanguages` (most wanted first);
// none for an empty list.
std::optional<size_t> defaultAudioRendition(const std::vector<HlsRendition>& audio,
                                            const std::vector<std::string>& appLanguages);

// The application's languages, most wanted first, as BCP 47 tags: LANGUAGE (a list separated by
// ':'), then LC_ALL, LC_MESSAGES and LANG ("de_CH.UTF-8" is "de-CH"); "C" and "POSIX" name none.
std::vector<std::string> applicationLanguages();

}  // namespace platform
