/*
 * Walks a copy of the list of registrations on each post. The entries are shared between list and
 * copy, so a removal reaches a post already under way.
 */
#include "platform/media/notification_center.h"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();  // lives as long as the process
  return *center;
}

NotificationObserverToken NotificationCenter::addObserver(std::string name, const void* object,
                                                          Block block) {
  // Ids start at 1 because 0 marks an empty token.
  auto e = std::make_shared<Entry>(Entry{++nextId_, std::move(name), object, std::move(block)});
  entries_.push_back(e);
  return NotificationObserverToken{e->id};
}

void NotificationCenter::removeObserver(NotificationObserverToken token) {
  if (!token) return;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->id == token.id) {
      (*it)->active = false;
      entries_.erase(it);
      return;
    }
  }
}

void NotificationCenter::post(const Notification& n) {
  auto snapshot = entries_;  // observers may add and remove observers
  for (auto& e : snapshot) {
    // A removed entry may still be in the copy; one added during this post is not and waits for
    // the next.
    if (!e->active || e->name != n.name) continue;
    if (e->object != nullptr && e->object != n.object) continue;
    e->block(n);
  }
}

}  // namespace platform
