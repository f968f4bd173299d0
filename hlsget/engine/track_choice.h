// Which renditions of a master playlist a copy keeps besides the chosen variant: the audio
// languages and the subtitles. Languages are asked for by language ranges (RFC 4647 basic
// ranges: "*" or 1-8 letters, then any number of "-" and 1-8 letters or digits), matched by basic
// filtering against a rendition's LANGUAGE: a range matches a tag equal to it, or one that
// begins with it followed by "-", regardless of case; "*" matches every rendition, also one
// without LANGUAGE.
//
// Threads: plain values and pure functions; use them from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hlsget {

struct TrackChoice {
  // AUDIO renditions of the variant's group: none kept the DEFAULT (else the first) only; a list
  // keeps every rendition it matches, the DEFAULT one first, the others in playlist order, and
  // the DEFAULT (else the first) when it matches none.
  std::optional<std::vector<std::string>> audio;
  // SUBTITLES renditions of the variant's group: none keeps them all; a list keeps those it
  // matches, in playlist order (an empty list keeps none).
  std::optional<std::vector<std::string>> subtitles;

  // The same choice in one form: ranges in lower case, a list holding "*" as {"*"}, and
  // subtitles that keep all as none.
  TrackChoice normalized() const;
  // True when the choice is what a task without one does.
  bool isDefault() const;
  // A text that tells two normalized choices apart; empty for the default one.
  std::string describe() const;
};

bool isLanguageRange(std::string_view range);
bool languageMatches(std::string_view range, const std::optional<std::string>& language);

}  // namespace hlsget
