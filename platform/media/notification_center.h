// A notification center: named notifications posted by an object, delivered to the observers
// registered for that name and that object (or for any object when registered with nullptr).
//
// The media engine posts kMediaItemDidPlayToEndTimeNotification and
// kMediaItemFailedToPlayToEndTimeNotification with the MediaItem as object (its address).
//
// Threads: main thread only. Observers run on it, synchronously within post(), in the order they
// were added; an observer may remove any observer (itself included) or add new ones.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct Notification {
  std::string name;
  const void* object = nullptr;              // the poster's identity; never dereferenced
  std::map<std::string, std::any> userInfo;  // extra values, by key
};

// Identifies one registration; false when empty.
struct NotificationObserverToken {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  // The process-wide center (of the library that links this code).
  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers `block` for notifications called `name` posted by `object` (nullptr: any poster).
  [[nodiscard]] NotificationObserverToken addObserver(std::string name, const void* object,
                                                      Block block);
  // Ends a registration; unknown or empty tokens are ignored.
  void removeObserver(NotificationObserverToken token);
  void post(const Notification& notification);

  size_t observerCount() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t id;
    std::string name;
    const void* object;
    Block block;
    bool active = true;
  };
  std::vector<std::shared_ptr<Entry>> entries_;
  uint64_t nextId_ = 0;
};

}  // namespace platform
