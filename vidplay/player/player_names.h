// The fixed texts of the player plugin: channel names, the view type, argument and event keys,
// event names, error codes and messages, and the constants of source resolution. Each is stored
// scrambled and restored at the moment of use; nothing here is cached.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <array>
#include <string>

#include "common/scramble.h"

namespace vidplay::names {

// Where the plugin sits in the host.
inline std::string methodChannel() {
  return UNSCRAMBLE("vidplay/player");
}
inline std::string eventChannel() {
  return UNSCRAMBLE("vidplay/player/events");
}
inline std::string viewType() {
  return UNSCRAMBLE("vidplay/player/view");
}

// Method call argument keys.
inline std::string argPlayerId() {
  return UNSCRAMBLE("playerId");
}
inline std::string argUrl() {
  return UNSCRAMBLE("url");
}
inline std::string argPath() {
  return UNSCRAMBLE("path");
}
inline std::string argHeaders() {
  return UNSCRAMBLE("headers");
}
inline std::string argStartPosition() {
  return UNSCRAMBLE("startPositionMs");
}
inline std::string argAutoplay() {
  return UNSCRAMBLE("autoplay");
}
inline std::string argPosition() {
  return UNSCRAMBLE("positionMs");
}
inline std::string argRate() {
  return UNSCRAMBLE("rate");
}
inline std::string argFit() {
  return UNSCRAMBLE("fit");
}
inline std::string argTrackId() {
  return UNSCRAMBLE("trackId");
}

// View creation keys and the fit used when none is given.
inline std::string viewArgPlayerId() {
  return UNSCRAMBLE("playerId");
}
inline std::string viewArgFit() {
  return UNSCRAMBLE("fit");
}
inline std::string defaultFit() {
  return UNSCRAMBLE("contain");
}

// Fit words with a gravity other than aspect fit.
inline std::string fitCover() {
  return UNSCRAMBLE("cover");
}
inline std::string fitFill() {
  return UNSCRAMBLE("fill");
}

// Event map keys.
inline std::string eventKeyPlayerId() {
  return UNSCRAMBLE("playerId");
}
inline std::string eventKeyEvent() {
  return UNSCRAMBLE("event");
}
inline std::string eventKeyValue() {
  return UNSCRAMBLE("value");
}

// Event names. The end-of-item value has a name of its own; the application takes it for a
// position.
inline std::string eventOpened() {
  return UNSCRAMBLE("opened");
}
inline std::string eventReady() {
  return UNSCRAMBLE("ready");
}
inline std::string eventPlaying() {
  return UNSCRAMBLE("playing");
}
inline std::string eventBuffering() {
  return UNSCRAMBLE("buffering");
}
inline std::string eventCompleted() {
  return UNSCRAMBLE("completed");
}
inline std::string eventPosition() {
  return UNSCRAMBLE("position");
}
inline std::string eventDuration() {
  return UNSCRAMBLE("duration");
}
inline std::string eventBuffered() {
  return UNSCRAMBLE("buffered");
}
inline std::string eventRate() {
  return UNSCRAMBLE("rate");
}
inline std::string eventError() {
  return UNSCRAMBLE("error");
}
inline std::string eventEndPosition() {
  return UNSCRAMBLE("position");
}
inline std::string eventTracks() {
  return UNSCRAMBLE("tracks");
}

// Keys of the "tracks" value and of each track in it.
inline std::string tracksKeyAudio() {
  return UNSCRAMBLE("audio");
}
inline std::string tracksKeySubtitles() {
  return UNSCRAMBLE("subtitles");
}
inline std::string trackKeyId() {
  return UNSCRAMBLE("id");
}
inline std::string trackKeyLanguage() {
  return UNSCRAMBLE("language");
}
inline std::string trackKeyName() {
  return UNSCRAMBLE("name");
}
inline std::string trackKeySelected() {
  return UNSCRAMBLE("selected");
}

// Error map keys and the error reported when the engine gives none.
inline std::string errorKeyDomain() {
  return UNSCRAMBLE("domain");
}
inline std::string errorKeyCode() {
  return UNSCRAMBLE("code");
}
inline std::string errorKeyMessage() {
  return UNSCRAMBLE("message");
}
inline std::string fallbackErrorDomain() {
  return UNSCRAMBLE("vidplay.player");
}
inline std::string fallbackErrorMessage() {
  return UNSCRAMBLE("Playback failed");
}

// Error replies.
inline std::string errInvalidArgumentsCode() {
  return UNSCRAMBLE("INVALID_ARGUMENTS");
}
inline std::string errInvalidArgumentsMessage() {
  return UNSCRAMBLE("Arguments must be a map");
}
inline std::string errInvalidPlayerIdCode() {
  return UNSCRAMBLE("INVALID_PLAYER_ID");
}
inline std::string errInvalidPlayerIdMessage() {
  return UNSCRAMBLE("playerId is missing or not an integer");
}
inline std::string errMissingPositionCode() {
  return UNSCRAMBLE("MISSING_POSITION");
}
inline std::string errMissingPositionMessage() {
  return UNSCRAMBLE("positionMs is missing or not an integer");
}
inline std::string errInvalidRateCode() {
  return UNSCRAMBLE("INVALID_RATE");
}
inline std::string errInvalidRateMessage() {
  return UNSCRAMBLE("rate must be a number from 0.0625 to 16");
}
inline std::string errInvalidSourceCode() {
  return UNSCRAMBLE("INVALID_SOURCE");
}
inline std::string errInvalidSourceMessage() {
  return UNSCRAMBLE("The source cannot be opened");
}
inline std::string errMissingSourceCode() {
  return UNSCRAMBLE("MISSING_SOURCE");
}
inline std::string errMissingSourceMessage() {
  return UNSCRAMBLE("Neither a path nor an address was given");
}
inline std::string errOpenFailedCode() {
  return UNSCRAMBLE("OPEN_FAILED");
}
inline std::string errUnknownPlayerCode() {
  return UNSCRAMBLE("UNKNOWN_PLAYER");
}
inline std::string errUnknownPlayerMessage() {
  return UNSCRAMBLE("No player has this playerId");
}
inline std::string errInvalidTrackCode() {
  return UNSCRAMBLE("INVALID_TRACK");
}
inline std::string errInvalidAudioTrackMessage() {
  return UNSCRAMBLE("trackId is missing or not an integer");
}
inline std::string errInvalidSubtitlesTrackMessage() {
  return UNSCRAMBLE("trackId must be an integer, or null to hide the subtitles");
}
inline std::string errNotReadyCode() {
  return UNSCRAMBLE("NOT_READY");
}
inline std::string errNotReadyMessage() {
  return UNSCRAMBLE("The player has no item that is ready");
}
inline std::string errUnknownTrackCode() {
  return UNSCRAMBLE("UNKNOWN_TRACK");
}
inline std::string errUnknownTrackMessage() {
  return UNSCRAMBLE("No track of the item has this trackId");
}
inline std::string errTrackSwitchFailedCode() {
  return UNSCRAMBLE("TRACK_SWITCH_FAILED");
}

// Source resolution.
inline std::string playlistExtension() {
  return UNSCRAMBLE("m3u8");
}
inline std::string playlistMarkerA() {
  return UNSCRAMBLE(".m3u8");
}
inline std::string playlistMarkerB() {
  return UNSCRAMBLE("format=m3u8");
}
// Extensions of remote files that the engine is given directly (no relay).
inline std::array<std::string, 8> directExtensions() {
  return {UNSCRAMBLE("mp4"),  UNSCRAMBLE("m4v"), UNSCRAMBLE("mov"), UNSCRAMBLE("mkv"),
          UNSCRAMBLE("webm"), UNSCRAMBLE("mp3"), UNSCRAMBLE("m4a"), UNSCRAMBLE("wav")};
}
inline std::string playableLocalExtension() {
  return UNSCRAMBLE("mp4");
}
inline std::string aliasSeparator() {
  return UNSCRAMBLE(".vidplay-alias.");
}
// The asset option under which request headers reach the media engine.
inline std::string headerOptionKey() {
  return UNSCRAMBLE("MediaAssetHTTPHeaderFieldsKey");
}
// A byte order mark (U+FEFF) that some editors put before a playlist's first tag.
inline std::string leadingMarker() {
  return UNSCRAMBLE("\xEF\xBB\xBF");
}
inline std::string playlistHeaderTag() {
  return UNSCRAMBLE("#EXTM3U");
}

}  // namespace vidplay::names
