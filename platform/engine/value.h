// FlutterValue: the one value type that crosses every channel. It holds exactly one of none, bool,
// int32, int64, double, text (UTF-8), a byte/int32/int64/float32/float64 list, a list of values or
// a map from values to values. Maps keep their entries in insertion order (the order in which
// they go on the wire) and may have keys of any type; lookups by text key are the common case.
//
// Threads: a FlutterValue is a plain value; distinct values may be used on distinct threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class FlutterValue;

// A list of values.
using FlutterList = std::vector<FlutterValue>;

// A map of values, in insertion order. Keys are compared by value equality.
class FlutterMap {
 public:
  using Entry = std::pair<FlutterValue, FlutterValue>;

  FlutterMap() = default;
  FlutterMap(std::initializer_list<Entry> entries);

  // The value under `key`, or nullptr when there is none.
  const FlutterValue* find(const FlutterValue& key) const;
  FlutterValue* find(const FlutterValue& key);
  const FlutterValue* find(std::string_view key) const;
  FlutterValue* find(std::string_view key);
  bool contains(std::string_view key) const;
  // Sets `key` to `value`, replacing an existing entry in place or appending a new one.
  void set(FlutterValue key, FlutterValue value);
  // Removes the entry under `key`; false when there was none.
  bool erase(const FlutterValue& key);

  size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  // Appends without looking for an existing key (the decoder keeps what the wire says).
  void append(FlutterValue key, FlutterValue value);

  // True when every key is a text.
  bool hasTextKeys() const;

  friend bool operator==(const FlutterMap& a, const FlutterMap& b);

 private:
  std::vector<Entry> entries_;
};

class FlutterValue {
 public:
  using Bytes = std::vector<uint8_t>;
  using Int32s = std::vector<int32_t>;
  using Int64s = std::vector<int64_t>;
  using Float32s = std::vector<float>;
  using Float64s = std::vector<double>;
  using List = FlutterList;
  using Map = FlutterMap;
  // Alternatives in this order; index() follows it.
  using Storage = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Bytes,
                               Int32s, Int64s, Float32s, Float64s, List, Map>;

  // None.
  FlutterValue() = default;
  FlutterValue(std::nullptr_t) {}
  FlutterValue(std::monostate) {}
  FlutterValue(bool v) : storage_(v) {}
  FlutterValue(int32_t v) : storage_(v) {}
  FlutterValue(int64_t v) : storage_(v) {}
  // Other integer types: int32 when the value fits, else int64 (as the wire form chooses).
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int32_t> && !std::same_as<T, int64_t> &&
           !std::same_as<T, char>) FlutterValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (static_cast<int64_t>(v) >= INT32_MIN && static_cast<int64_t>(v) <= INT32_MAX)
        storage_ = static_cast<int32_t>(v);
      else
        storage_ = static_cast<int64_t>(v);
    } else {
      if (static_cast<uint64_t>(v) <= static_cast<uint64_t>(INT32_MAX))
        storage_ = static_cast<int32_t>(v);
      else
        storage_ = static_cast<int64_t>(v);
    }
  }
  FlutterValue(double v) : storage_(v) {}
  FlutterValue(float v) : storage_(static_cast<double>(v)) {}
  FlutterValue(const char* v) : storage_(std::string(v)) {}
  FlutterValue(std::string v) : storage_(std::move(v)) {}
  FlutterValue(std::string_view v) : storage_(std::string(v)) {}
  FlutterValue(Bytes v) : storage_(std::move(v)) {}
  FlutterValue(Int32s v) : storage_(std::move(v)) {}
  FlutterValue(Int64s v) : storage_(std::move(v)) {}
  FlutterValue(Float32s v) : storage_(std::move(v)) {}
  FlutterValue(Float64s v) : storage_(std::move(v)) {}
  FlutterValue(List v) : storage_(std::move(v)) {}
  FlutterValue(Map v) : storage_(std::move(v)) {}
  explicit FlutterValue(Storage v) : storage_(std::move(v)) {}

  // Named makers where a literal alone would be ambiguous.
  static FlutterValue int64(int64_t v) { return FlutterValue(v); }
  static FlutterValue list(std::initializer_list<FlutterValue> items) { return List(items); }
  static FlutterValue map(std::initializer_list<FlutterMap::Entry> entries) { return Map(entries); }

  const Storage& storage() const { return storage_; }
  Storage& storage() { return storage_; }
  size_t index() const { return storage_.index(); }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  // The alternative T, or nullptr when the value holds another.
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&storage_);
  }
  template <class T>
  T* getIf() {
    return std::get_if<T>(&storage_);
  }

  bool isNone() const { return is<std::monostate>(); }
  bool isBool() const { return is<bool>(); }
  // int32 or int64.
  bool isInteger() const { return is<int32_t>() || is<int64_t>(); }
  // int32, int64 or double.
  bool isNumber() const { return isInteger() || is<double>(); }
  bool isString() const { return is<std::string>(); }
  bool isList() const { return is<List>(); }
  bool isMap() const { return is<Map>(); }

  // Loose readers: nullopt when the value is of another kind.
  std::optional<bool> asBool() const;
  // int32 or int64 as int64.
  std::optional<int64_t> asInt64() const;
  // Any number as double.
  std::optional<double> asDouble() const;
  const std::string* asString() const { return getIf<std::string>(); }
  const List* asList() const { return getIf<List>(); }
  const Map* asMap() const { return getIf<Map>(); }
  List* asList() { return getIf<List>(); }
  Map* asMap() { return getIf<Map>(); }

  // Map lookup by text key: the value under `key`, or nullptr when this is not a map or has no
  // such entry.
  const FlutterValue* find(std::string_view key) const;
  // The value under `key`, or a none value when absent (or when this is not a map).
  const FlutterValue& operator[](std::string_view key) const;

  // A short human-readable description (for diagnostics and textual conversions): texts appear
  // as they are, numbers in decimal, lists as [a, b], maps as {k: v}, none as "null".
  std::string description() const;

  friend bool operator==(const FlutterValue& a, const FlutterValue& b) {
    return a.storage_ == b.storage_;
  }

 private:
  Storage storage_;
};

inline bool FlutterMap::contains(std::string_view key) const {
  return find(key) != nullptr;
}
inline size_t FlutterMap::size() const {
  return entries_.size();
}
inline bool FlutterMap::empty() const {
  return entries_.empty();
}
inline std::vector<FlutterMap::Entry>::const_iterator FlutterMap::begin() const {
  return entries_.begin();
}
inline std::vector<FlutterMap::Entry>::const_iterator FlutterMap::end() const {
  return entries_.end();
}
