// Conversions between the JSON of host scripts and FlutterValues.
//
// JSON -> value: null, booleans and texts as such; an integer as int32 when it fits, else int64;
// a number with a fraction or exponent as a double; arrays as lists; objects as text-keyed maps.
// Objects with one special key force a type: {"$double":N} (also "NaN", "Infinity",
// "-Infinity"), {"$int64":N}, {"$bytes":BASE64}, {"$int32s":[..]}, {"$int64s":[..]},
// {"$float32s":[..]}, {"$float64s":[..]}, {"$map":[[key, value], ...]} (keys of any type), and
// {"$var":NAME} (a saved value, when a lookup is given).
//
// value -> JSON: the same forms back; doubles always print with a fraction or exponent,
// integers without; maps whose keys are not all texts use "$map".
//
// Threads: plain functions, any thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/engine/value.h"

namespace vidhost {

using Json = nlohmann::ordered_json;

// A script value that cannot be converted.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Looks up a saved variable; nullptr when there is none.
using VariableLookup = std::function<const FlutterValue*(const std::string&)>;

// Throws ValueError.
FlutterValue toValue(const Json& json, const VariableLookup& vars = {});
Json toJson(const FlutterValue& value);
// Replaces every {"$var":NAME} inside `json` with the saved value's JSON form. Throws ValueError
// for an unknown name.
Json substituteVariables(const Json& json, const VariableLookup& vars);
// The matching rule of `wait` and `expectNone`: an object matches when each of its keys matches
// the line's value under that key; a list matches a list of the same length element by element;
// {"$any":true} matches anything; {"$atLeast":N} and {"$atMost":N} match a number not below / not
// above N; anything else by equality (numbers by value).
bool matches(const Json& pattern, const Json& line);
// One output line: compact, UTF-8, doubles with a fraction or exponent.
std::string dumpLine(const Json& json);

}  // namespace vidhost
