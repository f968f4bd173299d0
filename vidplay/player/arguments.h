// Conversions of method call and view creation arguments.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/engine/value.h"
#include "platform/net/http/http_headers.h"

namespace vidplay {

// The value under a text key, or nullptr.
inline const FlutterValue* argumentIn(const FlutterMap& map, const std::string& key) {
  return map.find(std::string_view(key));
}

// An integer argument: an integer as such; a double truncated toward zero when that is within
// the signed 64-bit range (not NaN, an infinity, 1e300); a text of decimal digits with an
// optional leading "+" or "-" and nothing else, within the same range. A boolean is not a
// number. None otherwise (and for none).
std::optional<std::int64_t> integerArgument(const FlutterValue* value);

// An integer as the view factory reads it: numbers only, never a text.
std::optional<std::int64_t> numericIntegerArgument(const FlutterValue* value);

// A number argument: an integer or a double; a text that is a floating-point literal as a whole.
std::optional<double> numberArgument(const FlutterValue* value);

// A text argument: only a string.
std::optional<std::string> textArgument(const FlutterValue* value);

// A boolean argument: only a boolean; anything else gives `fallback`.
bool boolArgument(const FlutterValue* value, bool fallback);

// Request header fields from a map: its entries with keys and values as text (texts as they are,
// other values by their description), in the order of their names (byte order), whatever order
// the map came in; a name met twice keeps its first value, and an entry that cannot be sent as a
// header field (a key that is no token, a value with CR, LF or NUL) is left out. Anything but a
// map gives no fields.
platform::HttpHeaders headersArgument(const FlutterValue* value);

}  // namespace vidplay
