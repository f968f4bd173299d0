// Key-value observation of media objects' properties.
//
// Each observable property of a MediaItem or MediaPlayer is an ObservableValue. `observe` returns
// a KeyValueObservation token; the handler runs on every change of the value until the token is
// invalidated or destroyed. With `initial` the handler also runs once at once, inside `observe`.
// A handler receives the property's new value.
//
// Ownership: a token holds the property weakly; it never keeps the observed object alive, and
// invalidating a token whose object is gone does nothing. The object holds handlers strongly
// until their token ends, so handlers capture their own owners weakly.
//
// Threads: main thread only (the thread running the host's GLib main context). Handlers run on
// it, synchronously within the change; they may invalidate any token (their own included) and
// start new observations. A handler added during a change sees only later changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

enum class ObservingOptions : unsigned {
  none = 0,
  initial = 1u << 0,   // call the handler once at registration with the current value
  newValue = 1u << 1,  // deliver the new value with each change (always done; kept for clarity)
};
constexpr ObservingOptions operator|(ObservingOptions a, ObservingOptions b) {
  return static_cast<ObservingOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasOption(ObservingOptions set, ObservingOptions o) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(o)) != 0;
}

namespace detail {
class ObserverListBase {
 public:
  virtual ~ObserverListBase() = default;
  virtual void remove(uint64_t id) = 0;
};
}  // namespace detail

// One observation; ends on invalidate() or destruction.
class KeyValueObservation {
 public:
  KeyValueObservation(std::weak_ptr<detail::ObserverListBase> list, uint64_t id)
      : list_(std::move(list)), id_(id) {}
  ~KeyValueObservation() { invalidate(); }
  KeyValueObservation(const KeyValueObservation&) = delete;
  KeyValueObservation& operator=(const KeyValueObservation&) = delete;

  void invalidate() {
    if (auto list = list_.lock()) list->remove(id_);
    list_.reset();
  }
  // True until invalidated or until the observed object has gone.
  bool isValid() const { return !list_.expired(); }

 private:
  std::weak_ptr<detail::ObserverListBase> list_;
  uint64_t id_;
};

// A property value with its observers. Engines call set(); users call observe().
template <class T>
class ObservableValue {
 public:
  using Handler = std::function<void(const T&)>;

  explicit ObservableValue(T initial = T{})
      : value_(std::move(initial)), list_(std::make_shared<List>()) {}
  ObservableValue(const ObservableValue&) = delete;
  ObservableValue& operator=(const ObservableValue&) = delete;

  const T& get() const { return value_; }

  // Stores the value; when it differs from the old one, calls each live handler with it.
  void set(T v) {
    if (v == value_) return;
    value_ = std::move(v);
    auto entries = list_->entries;  // a snapshot: handlers may add or remove observations
    for (auto& e : entries) {
      if (!e->active) continue;
      e->handler(value_);
    }
  }

  [[nodiscard]] std::unique_ptr<KeyValueObservation> observe(ObservingOptions options,
                                                             Handler handler) {
    auto e = std::make_shared<Entry>();
    e->id = ++list_->nextId;
    e->handler = std::move(handler);
    list_->entries.push_back(e);
    auto token = std::make_unique<KeyValueObservation>(
        std::weak_ptr<detail::ObserverListBase>(list_), e->id);
    if (hasOption(options, ObservingOptions::initial)) {
      auto keep = e;  // the handler may end its own observation
      keep->handler(value_);
    }
    return token;
  }

  size_t observerCount() const { return list_->entries.size(); }

 private:
  struct Entry {
    uint64_t id = 0;
    bool active = true;
    Handler handler;
  };
  struct List : detail::ObserverListBase {
    std::vector<std::shared_ptr<Entry>> entries;
    uint64_t nextId = 0;
    void remove(uint64_t id) override {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->id == id) {
          (*it)->active = false;
          entries.erase(it);
          return;
        }
      }
    }
  };

  T value_;
  std::shared_ptr<List> list_;
};

}  // namespace platform
