// Player events: the kinds, their names, the event map and the millisecond conversions.
//
// An event is a map {player id key: id, event key: kind name, value key: value}.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/value.h"
#include "platform/media/media_error.h"
#include "platform/media/media_time.h"

namespace vidplay {

enum class PlayerEventKind {
  opened,
  ready,
  playing,
  buffering,
  completed,
  position,
  duration,
  buffered,
  rate,
  error,
  endPosition,  // the item's duration sent at its end; its name makes it a position
  tracks,       // the item's audio and subtitles tracks
};

std::string eventName(PlayerEventKind kind);

FlutterValue makeEventMap(std::int64_t playerId, PlayerEventKind kind, FlutterValue value);

// The value of an `error` event: domain, code, message; the made-up error when there is none.
FlutterValue makeErrorValue(const std::optional<platform::MediaError>& error);

// Seconds times 1000, truncated toward zero; 0 when not finite; clamped to the 64-bit range.
std::int64_t millisOfSeconds(double seconds);
inline std::int64_t millis(platform::MediaTime t) {
  return millisOfSeconds(t.seconds());
}

// The furthest finite end of the ranges, in whole milliseconds (0 without ranges).
std::int64_t bufferedMillis(const std::vector<platform::MediaTimeRange>& ranges);

}  // namespace vidplay
