/*
 * Creates a player the first time its id is asked for and returns that same one until it is
 * disposed; views are held only as weak references. Dead references are pruned as the list of an
 * id is registered to, unregistered from or given a fit, so a list can hold dead entries in
 * between. Player events pass through a closure to whatever handler is set at that moment.
 * Disposal ends the player first, then forgets it, then detaches its views.
 */
#include "vidplay/player/player_registry.h"

#include "vidplay/player/player_platform_view.h"

namespace vidplay {

PlayerRegistry& PlayerRegistry::shared() {
  // A function-local static: its one-time initialization is thread-safe. Never destroyed, so
  // players outlive nothing they depend on at exit.
  static PlayerRegistry* registry = new PlayerRegistry();
  return *registry;
}

// The player is stored only after `create` returns, so events it reports while being created reach
// the handler before `existingPlayer` can find it.
std::shared_ptr<VideoPlayer> PlayerRegistry::playerFor(std::int64_t id) {
  if (auto it = players_.find(id); it != players_.end()) return it->second;
  std::weak_ptr<PlayerRegistry*> weak = self_;
  auto player = VideoPlayer::create(
      id,
      [weak](FlutterValue event) {
        auto self = weak.lock();
        if (!self) return;
        PlayerRegistry* registry = *self;
        // The handler is looked up per event, so players made before a new registration report to
        // the new handler.
        if (registry->eventHandler) registry->eventHandler(std::move(event));
      },
      engine);
  players_[id] = player;
  return player;
}

std::shared_ptr<VideoPlayer> PlayerRegistry::existingPlayer(std::int64_t id) const {
  auto it = players_.find(id);
  return it == players_.end() ? nullptr : it->second;
}

void PlayerRegistry::disposePlayer(std::int64_t id) {
  if (auto it = players_.find(id); it != players_.end()) {
    auto player = it->second;  // kept alive through its own dispose
    player->dispose();
  }
  // Erased by key, not by iterator: `dispose` runs the event handler, which may have changed the
  // map.
  players_.erase(id);
  if (auto it = views_.find(id); it != views_.end()) {
    // The list leaves the map before the views are detached, so nothing done while detaching can
    // disturb the loop.
    auto refs = std::move(it->second);
    views_.erase(it);
    for (const auto& ref : refs) {
      if (auto view = ref.value.lock()) view->playerView()->attachPlayer(nullptr);
    }
  }
  views_.erase(id);
}

void PlayerRegistry::compactViews(std::int64_t id) {
  auto it = views_.find(id);
  if (it == views_.end()) return;
  std::erase_if(it->second, [](const WeakPlatformViewRef& r) { return r.value.expired(); });
  if (it->second.empty()) views_.erase(it);
}

void PlayerRegistry::registerView(const std::shared_ptr<PlayerPlatformView>& view,
                                  std::int64_t id) {
  compactViews(id);
  views_[id].push_back(WeakPlatformViewRef{view});
}

void PlayerRegistry::unregisterView(const PlayerPlatformView* view, std::int64_t id) {
  auto it = views_.find(id);
  if (it == views_.end()) return;
  std::erase_if(it->second, [view](const WeakPlatformViewRef& r) {
    auto live = r.value.lock();
    // A null `view` equals no live reference, so it removes dead ones only.
    return !live || live.get() == view;
  });
  if (it->second.empty()) views_.erase(it);
}

void PlayerRegistry::applyBoxFit(std::int64_t id, const std::string& fit) {
  compactViews(id);
  auto it = views_.find(id);
  if (it == views_.end()) return;
  auto refs = it->second;  // setBoxFit touches only the layer, but keep iteration safe
  for (const auto& ref : refs) {
    if (auto view = ref.value.lock()) view->playerView()->setBoxFit(fit);
  }
}

const std::vector<WeakPlatformViewRef>* PlayerRegistry::viewsOf(std::int64_t id) const {
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : &it->second;
}

void PlayerRegistry::resetForTesting() {
  // Moved out first, so handlers run by `dispose` see an empty registry and cannot alter the map
  // being walked. The handler is cleared last and still receives the final events.
  auto players = std::move(players_);
  players_.clear();
  for (auto& [id, p] : players) p->dispose();
  views_.clear();
  eventHandler = nullptr;
  engine = nullptr;
}

}  // namespace vidplay
