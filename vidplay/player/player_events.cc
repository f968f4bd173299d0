/*
 * Turns player state into the values sent to the application. makeEventMap joins a payload with
 * the player id and the text eventName gives for its kind, and makeErrorValue builds the payload
 * for failures. The time helpers end in millisOfSeconds, to which bufferedMillis hands the one end
 * it picks from a range list. No state is kept between calls.
 */
#include "vidplay/player/player_events.h"

#include <cmath>

#include "vidplay/player/player_names.h"
#include "vidplay/player/text_numbers.h"

namespace vidplay {

std::string eventName(PlayerEventKind kind) {
  switch (kind) {
    case PlayerEventKind::opened:
      return names::eventOpened();
    case PlayerEventKind::ready:
      return names::eventReady();
    case PlayerEventKind::playing:
      return names::eventPlaying();
    case PlayerEventKind::buffering:
      return names::eventBuffering();
    case PlayerEventKind::completed:
      return names::eventCompleted();
    case PlayerEventKind::position:
      return names::eventPosition();
    case PlayerEventKind::duration:
      return names::eventDuration();
    case PlayerEventKind::buffered:
      return names::eventBuffered();
    case PlayerEventKind::rate:
      return names::eventRate();
    case PlayerEventKind::error:
      return names::eventError();
    case PlayerEventKind::endPosition:
      return names::eventEndPosition();
    case PlayerEventKind::tracks:
      return names::eventTracks();
  }
  // Reached only by a value outside the enumerators, since each of them returns above; the name is
  // then an empty text.
  return {};
}

FlutterValue makeEventMap(std::int64_t playerId, PlayerEventKind kind, FlutterValue value) {
  FlutterMap map;
  map.set(names::eventKeyPlayerId(), FlutterValue::int64(playerId));
  map.set(names::eventKeyEvent(), eventName(kind));
  map.set(names::eventKeyValue(), std::move(value));
  return map;
}

FlutterValue makeErrorValue(const std::optional<platform::MediaError>& error) {
  FlutterMap map;
  if (error) {
    map.set(names::errorKeyDomain(), error->domain);
    map.set(names::errorKeyCode(), FlutterValue::int64(error->code));
    map.set(names::errorKeyMessage(), error->message);
  } else {
    map.set(names::errorKeyDomain(), names::fallbackErrorDomain());
    map.set(names::errorKeyCode(), FlutterValue::int64(-1));
    map.set(names::errorKeyMessage(), names::fallbackErrorMessage());
  }
  return map;
}

std::int64_t millisOfSeconds(double seconds) {
  // The fraction is cut, not rounded: 1.2345 s is 1234.5 ms and gives 1234.
  return truncateToInt64(seconds * 1000.0).value_or(0);
}

std::int64_t bufferedMillis(const std::vector<platform::MediaTimeRange>& ranges) {
  double maximum = 0.0;
  for (const auto& r : ranges) {
    double end = r.start.seconds() + r.duration.seconds();
    // Gaps between ranges are ignored: ends at 10 s and 45.5 s give 45500 in either order.
    // Starting from 0 keeps negative ends out of the result.
    if (std::isfinite(end) && end > maximum) maximum = end;
  }
  return millisOfSeconds(maximum);
}

}  // namespace vidplay
