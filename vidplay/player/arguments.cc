/*
 * Reads a possibly absent FlutterValue as one C++ type, answering a mismatch with an empty
 * optional, the caller's fallback or an empty field list. Null is checked in each conversion, so
 * the result of argumentIn can be passed straight in.
 */
#include "vidplay/player/arguments.h"

#include <map>

#include "vidplay/player/text_numbers.h"

namespace vidplay {

std::optional<std::int64_t> numericIntegerArgument(const FlutterValue* value) {
  if (!value) return std::nullopt;
  if (auto i = value->asInt64(); i && value->isInteger()) return i;
  if (const double* d = value->getIf<double>()) return int64OfDouble(*d);
  return std::nullopt;
}

std::optional<std::int64_t> integerArgument(const FlutterValue* value) {
  if (!value) return std::nullopt;
  // A text is settled here: one that does not parse gives none and is not tried as a number.
  if (const std::string* s = value->asString()) return parseDecimalInteger(*s);
  return numericIntegerArgument(value);
}

std::optional<double> numberArgument(const FlutterValue* value) {
  if (!value) return std::nullopt;
  if (value->isNumber()) return value->asDouble();
  if (const std::string* s = value->asString()) return parseFloatLiteral(*s);
  return std::nullopt;
}

std::optional<std::string> textArgument(const FlutterValue* value) {
  if (!value) return std::nullopt;
  if (const std::string* s = value->asString()) return *s;
  return std::nullopt;
}

bool boolArgument(const FlutterValue* value, bool fallback) {
  if (!value) return fallback;
  if (const bool* b = value->getIf<bool>()) return *b;
  return fallback;
}

platform::HttpHeaders headersArgument(const FlutterValue* value) {
  platform::HttpHeaders out;
  const FlutterMap* map = value ? value->asMap() : nullptr;
  if (!map) return out;
  auto text = [](const FlutterValue& v) {
    if (const std::string* s = v.asString()) return *s;
    return v.description();
  };
  // The map does both jobs: it sorts by name, and emplace ignores a name already present. Names
  // differing only in case are separate keys, so "X-A" and "x-a" both reach add.
  std::map<std::string, std::string> byName;
  for (const auto& [k, v] : *map) byName.emplace(text(k), text(v));
  out.reserve(byName.size());
  for (const auto& [name, v] : byName) out.add(name, v);
  return out;
}

}  // namespace vidplay
