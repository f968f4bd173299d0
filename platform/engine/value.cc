/*
 * Implements the insertion-ordered map, the typed readers and the text form of the channel value.
 * Lookups scan the entries from the front, so their cost grows with the size, and the first match
 * wins if append has stored a key twice. set goes through find to keep keys unique, while append
 * skips that check. Readers look at the variant's current alternative and return an empty result
 * on a mismatch; description visits it and recurses through lists and maps.
 */
#include "platform/engine/value.h"

#include <cmath>
#include <cstdio>

// Goes through set, so a repeated key keeps its first position but takes the last value: {a: 1, b:
// 2, a: 3} becomes {a: 3, b: 2}.
FlutterMap::FlutterMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

// Key equality includes the stored alternative, so an int32 key 5 is not found by an int64 5.
const FlutterValue* FlutterMap::find(const FlutterValue& key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

FlutterValue* FlutterMap::find(const FlutterValue& key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const FlutterValue* FlutterMap::find(std::string_view key) const {
  for (const auto& e : entries_) {
    // Keys that are not text are skipped, never converted, so "1" does not match an integer key 1.
    const std::string* s = e.first.asString();
    if (s && *s == key) return &e.second;
  }
  return nullptr;
}

FlutterValue* FlutterMap::find(std::string_view key) {
  for (auto& e : entries_) {
    const std::string* s = e.first.asString();
    if (s && *s == key) return &e.second;
  }
  return nullptr;
}

void FlutterMap::set(FlutterValue key, FlutterValue value) {
  if (FlutterValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool FlutterMap::erase(const FlutterValue& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      // Returns at once because erase invalidates the iterator. A later duplicate stored by append
      // survives and becomes the entry find returns.
      return true;
    }
  }
  return false;
}

void FlutterMap::append(FlutterValue key, FlutterValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

// An empty map counts as having text keys.
bool FlutterMap::hasTextKeys() const {
  for (const auto& e : entries_)
    if (!e.first.isString()) return false;
  return true;
}

// Order matters: {a: 1, b: 2} and {b: 2, a: 1} are unequal.
bool operator==(const FlutterMap& a, const FlutterMap& b) {
  return a.entries_ == b.entries_;
}

std::optional<bool> FlutterValue::asBool() const {
  if (const bool* b = getIf<bool>()) return *b;
  return std::nullopt;
}

std::optional<int64_t> FlutterValue::asInt64() const {
  if (const int32_t* i = getIf<int32_t>()) return *i;
  if (const int64_t* i = getIf<int64_t>()) return *i;
  return std::nullopt;
}

// An int64 beyond 2^53 in magnitude may be rounded: 9007199254740993 reads as 9007199254740992.
std::optional<double> FlutterValue::asDouble() const {
  if (const double* d = getIf<double>()) return *d;
  if (const int32_t* i = getIf<int32_t>()) return *i;
  if (const int64_t* i = getIf<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

const FlutterValue* FlutterValue::find(std::string_view key) const {
  const Map* m = asMap();
  return m ? m->find(key) : nullptr;
}

const FlutterValue& FlutterValue::operator[](std::string_view key) const {
  // One shared none value outlives the call, so the reference stays valid and chained lookups such
  // as v["a"]["b"] work when "a" is absent.
  static const FlutterValue none;
  const FlutterValue* v = find(key);
  return v ? *v : none;
}

namespace {

std::string number(double d) {
  // NaN compares unequal even to itself, so the read-back test below could not accept it.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back the same.
  for (int p = 1; p < 17; ++p) {
    char t[40];
    // For 2.5, one digit gives "2", which fails the test, and two digits give "2.5". Seventeen
    // digits identify any double, so buf is the fallback.
    std::snprintf(t, sizeof t, "%.*g", p, d);
    if (std::strtod(t, nullptr) == d) return t;
  }
  return buf;
}

template <class T>
std::string joinNumbers(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    // Floats are widened first, so digits are chosen for the double: 0.1f prints as
    // 0.10000000149011612.
    if constexpr (std::is_floating_point_v<T>)
      s += number(static_cast<double>(v[i]));
    else
      s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace

// Texts are not quoted or escaped, so text "1" and integer 1 look alike and the result cannot be
// parsed back. A map with "a" holding the list 1, none gives {a: [1, null]}.
std::string FlutterValue::description() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int32_t i) const { return std::to_string(i); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return number(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& v) const { return joinNumbers(v); }
    std::string operator()(const Int32s& v) const { return joinNumbers(v); }
    std::string operator()(const Int64s& v) const { return joinNumbers(v); }
    std::string operator()(const Float32s& v) const { return joinNumbers(v); }
    std::string operator()(const Float64s& v) const { return joinNumbers(v); }
    std::string operator()(const List& l) const {
      std::string s = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) s += ", ";
        s += l[i].description();
      }
      return s + "]";
    }
    std::string operator()(const Map& m) const {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : m) {
        if (!first) s += ", ";
        first = false;
        s += k.description() + ": " + v.description();
      }
      return s + "}";
    }
  };
  return std::visit(Visitor{}, storage_);
}
