/*
 * Turns script JSON into engine values and back by walking the tree recursively, and compares
 * output lines with script patterns. An object whose single key is a reserved name carries a type
 * that plain JSON cannot express; both directions use the same names. Bad input raises ValueError
 * while values are built, whereas a pattern that does not fit is just a failed match.
 */
#include "host/json_value.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "common/text.h"

namespace vidhost {
namespace {

// The key must stand alone: {"$double":1,"x":2} is an ordinary map with two text keys.
bool isSpecial(const Json& j, const char* key) {
  return j.is_object() && j.size() == 1 && j.contains(key);
}

// Accepts integers only, so 5.0 is refused. The parser keeps non-negative integers as unsigned,
// and without the range check 9223372036854775808 would turn negative in the conversion.
int64_t integerOf(const Json& j, const char* what) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() &&
        j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw ValueError(std::string(what) + " is out of the 64-bit range");
    return j.get<int64_t>();
  }
  throw ValueError(std::string(what) + " needs an integer");
}

double doubleOf(const Json& j) {
  if (j.is_number()) return j.get<double>();
  // JSON has no literals for these three values, so they are written as texts; other texts are
  // refused.
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  throw ValueError("$double needs a number");
}

// The converter throws on a bad element, so a list is converted whole or not at all.
template <class T, class Convert>
std::vector<T> typedList(const Json& j, const char* what, Convert convert) {
  if (!j.is_array()) throw ValueError(std::string(what) + " needs an array");
  std::vector<T> out;
  for (const auto& e : j) out.push_back(convert(e));
  return out;
}

// The JSON library would print NaN and the infinities as null, so they take the text form that
// doubleOf() reads.
Json doubleJson(double d) {
  if (std::isnan(d)) return Json{{"$double", "NaN"}};
  if (std::isinf(d)) return Json{{"$double", d < 0 ? "-Infinity" : "Infinity"}};
  return Json(d);
}

}  // namespace

FlutterValue toValue(const Json& j, const VariableLookup& vars) {
  switch (j.type()) {
    case Json::value_t::null:
      return FlutterValue();
    case Json::value_t::boolean:
      return FlutterValue(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      int64_t v = integerOf(j, "a number");
      // The width follows the value: 2147483647 becomes an int32 and 2147483648 an int64.
      // {"$int64":5} is the way to get a small int64.
      if (v >= INT32_MIN && v <= INT32_MAX) return FlutterValue(static_cast<int32_t>(v));
      return FlutterValue(v);
    }
    case Json::value_t::number_float:
      return FlutterValue(j.get<double>());
    case Json::value_t::string:
      return FlutterValue(j.get<std::string>());
    case Json::value_t::array: {
      FlutterList list;
      for (const auto& e : j) list.push_back(toValue(e, vars));
      return FlutterValue(std::move(list));
    }
    case Json::value_t::object: {
      // The reserved forms are tested before the ordinary map, which would otherwise take them as
      // text keys. {"$double":5} gives 5.0 where a plain 5 gives an int32.
      if (isSpecial(j, "$double")) return FlutterValue(doubleOf(j["$double"]));
      if (isSpecial(j, "$int64")) return FlutterValue(integerOf(j["$int64"], "$int64"));
      if (isSpecial(j, "$bytes")) {
        if (!j["$bytes"].is_string()) throw ValueError("$bytes needs base64 text");
        auto data = text::base64Decoded(j["$bytes"].get_ref<const std::string&>());
        if (!data) throw ValueError("$bytes is not base64");
        return FlutterValue(FlutterValue::Bytes(data->begin(), data->end()));
      }
      if (isSpecial(j, "$int32s"))
        return FlutterValue(typedList<int32_t>(j["$int32s"], "$int32s", [](const Json& e) {
          int64_t v = integerOf(e, "$int32s");
          // Checked before the cast, so 3000000000 is an error and not a changed number.
          if (v < INT32_MIN || v > INT32_MAX) throw ValueError("$int32s element out of range");
          return static_cast<int32_t>(v);
        }));
      if (isSpecial(j, "$int64s"))
        return FlutterValue(typedList<int64_t>(
            j["$int64s"], "$int64s", [](const Json& e) { return integerOf(e, "$int64s"); }));
      if (isSpecial(j, "$float32s"))
        return FlutterValue(typedList<float>(j["$float32s"], "$float32s", [](const Json& e) {
          return static_cast<float>(doubleOf(e));
        }));
      if (isSpecial(j, "$float64s"))
        return FlutterValue(typedList<double>(j["$float64s"], "$float64s",
                                              [](const Json& e) { return doubleOf(e); }));
      // Pairs allow keys that are not texts: [[1,"a"]] gives a map with the int32 key 1. Keys and
      // values both go through toValue(), so either may use a reserved form.
      if (isSpecial(j, "$map")) {
        const Json& entries = j["$map"];
        if (!entries.is_array()) throw ValueError("$map needs an array of [key, value] pairs");
        FlutterMap map;
        for (const auto& e : entries) {
          if (!e.is_array() || e.size() != 2)
            throw ValueError("$map needs an array of [key, value] pairs");
          map.set(toValue(e[0], vars), toValue(e[1], vars));
        }
        return FlutterValue(std::move(map));
      }
      if (isSpecial(j, "$var")) {
        if (!j["$var"].is_string()) throw ValueError("$var needs a name");
        const std::string& name = j["$var"].get_ref<const std::string&>();
        // An empty lookup, the default argument, counts as having no saved values.
        const FlutterValue* v = vars ? vars(name) : nullptr;
        if (!v) throw ValueError("no saved value named " + name);
        return *v;
      }
      // An object with an unknown "$" key also ends up here and becomes a normal map.
      FlutterMap map;
      for (const auto& [k, v] : j.items()) map.set(FlutterValue(k), toValue(v, vars));
      return FlutterValue(std::move(map));
    }
    default:
      throw ValueError("unsupported JSON value");
  }
}

// The visitor has one overload for each kind of stored value; lists and maps call toJson() again
// for their elements.
Json toJson(const FlutterValue& value) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(bool b) const { return b; }
    Json operator()(int32_t i) const { return i; }
    // Both integer widths print as plain numbers, so an int64 of 5 read again by toValue() is an
    // int32.
    Json operator()(int64_t i) const { return i; }
    Json operator()(double d) const { return doubleJson(d); }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(const FlutterValue::Bytes& b) const {
      return Json{{"$bytes", text::base64Encoded(std::string_view(
                                 reinterpret_cast<const char*>(b.data()), b.size()))}};
    }
    Json operator()(const FlutterValue::Int32s& v) const { return Json{{"$int32s", v}}; }
    Json operator()(const FlutterValue::Int64s& v) const { return Json{{"$int64s", v}}; }
    Json operator()(const FlutterValue::Float32s& v) const {
      Json a = Json::array();
      // Each float is widened to double, so 0.1f prints as 0.10000000149011612.
      for (float f : v) a.push_back(doubleJson(f));
      return Json{{"$float32s", a}};
    }
    Json operator()(const FlutterValue::Float64s& v) const {
      Json a = Json::array();
      for (double d : v) a.push_back(doubleJson(d));
      return Json{{"$float64s", a}};
    }
    Json operator()(const FlutterList& l) const {
      Json a = Json::array();
      for (const auto& e : l) a.push_back(toJson(e));
      return a;
    }
    Json operator()(const FlutterMap& m) const {
      // Object keys must be texts, and this test is what permits dereferencing asString(). Other
      // maps become pairs: key 1 with value "a" gives {"$map":[[1,"a"]]}.
      if (m.hasTextKeys()) {
        Json o = Json::object();
        for (const auto& [k, v] : m) o[*k.asString()] = toJson(v);
        return o;
      }
      Json a = Json::array();
      for (const auto& [k, v] : m) a.push_back(Json::array({toJson(k), toJson(v)}));
      return Json{{"$map", a}};
    }
  };
  return std::visit(Visitor{}, value.storage());
}

// Builds a new tree and leaves the input as it is. A saved value replaces the whole {"$var":NAME}
// object and is not searched for further variables; a name inside a longer text is not replaced.
Json substituteVariables(const Json& j, const VariableLookup& vars) {
  if (isSpecial(j, "$var")) {
    if (!j["$var"].is_string()) throw ValueError("$var needs a name");
    const std::string& name = j["$var"].get_ref<const std::string&>();
    const FlutterValue* v = vars ? vars(name) : nullptr;
    if (!v) throw ValueError("no saved value named " + name);
    return toJson(*v);
  }
  if (j.is_object()) {
    Json o = Json::object();
    for (const auto& [k, v] : j.items()) o[k] = substituteVariables(v, vars);
    return o;
  }
  if (j.is_array()) {
    Json a = Json::array();
    for (const auto& e : j) a.push_back(substituteVariables(e, vars));
    return a;
  }
  return j;
}

bool matches(const Json& pattern, const Json& line) {
  // Only the value true makes this a wildcard; {"$any":false} is compared as an ordinary object.
  if (pattern.is_object() && pattern.size() == 1 && pattern.contains("$any") &&
      pattern["$any"] == true)
    return true;
  if (pattern.is_object() && pattern.size() == 1 &&
      (pattern.contains("$atLeast") || pattern.contains("$atMost"))) {
    bool least = pattern.contains("$atLeast");
    const Json& bound = least ? pattern["$atLeast"] : pattern["$atMost"];
    // A bound on something that is not a number is a failed match, not an error.
    if (!bound.is_number() || !line.is_number()) return false;
    return least ? line.get<double>() >= bound.get<double>()
                 : line.get<double>() <= bound.get<double>();
  }
  if (pattern.is_object()) {
    if (!line.is_object()) return false;
    // Keys that only the line has are ignored: {"app":"background"} matches a line with more
    // fields, and {} matches any object.
    for (const auto& [k, v] : pattern.items()) {
      auto it = line.find(k);
      if (it == line.end() || !matches(v, *it)) return false;
    }
    return true;
  }
  if (pattern.is_array()) {
    if (!line.is_array() || line.size() != pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i)
      if (!matches(pattern[i], line[i])) return false;
    return true;
  }
  if (pattern.is_number() && line.is_number()) {
    // With a float on either side both are compared as doubles, so 1 matches 1.0. Two integers are
    // compared exactly, which keeps 9007199254740993 apart from 9007199254740992.
    if (pattern.is_number_float() || line.is_number_float())
      return pattern.get<double>() == line.get<double>();
    return pattern == line;
  }
  return pattern == line;
}

// Indent -1 keeps the output on one line. The replace handler puts U+FFFD for invalid UTF-8, where
// the default would throw.
std::string dumpLine(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vidhost
