// PlayerRegistry: the one place that knows which players and which player views exist, both
// keyed by the player id the application chooses. It owns the players, keeps the views weakly,
// and passes every player event on to its event handler.
//
// Threads: main thread only, without locks. `shared()` may be first called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/value.h"
#include "platform/media/media_engine.h"
#include "vidplay/player/video_player.h"

namespace vidplay {

class PlayerPlatformView;

// A weak reference to a view; dead once the view is gone.
struct WeakPlatformViewRef {
  std::weak_ptr<PlayerPlatformView> value;
};

class PlayerRegistry {
 public:
  using EventHandler = std::function<void(FlutterValue event)>;

  // The one registry of the process; never destroyed.
  static PlayerRegistry& shared();

  // Where player events go; replaced by each plugin registration.
  EventHandler eventHandler;

  // The player under `id`, created (and stored) if there is none.
  std::shared_ptr<VideoPlayer> playerFor(std::int64_t id);
  // The player under `id`, or none; creates nothing.
  std::shared_ptr<VideoPlayer> existingPlayer(std::int64_t id) const;
  // Disposes and forgets the player under `id`; detaches and forgets the views of `id`.
  void disposePlayer(std::int64_t id);
  void registerView(const std::shared_ptr<PlayerPlatformView>& view, std::int64_t id);
  // Removes `view` (by identity; may be null) and every dead reference from the list of `id`.
  void unregisterView(const PlayerPlatformView* view, std::int64_t id);
  // Sets the fit of every live view of `id`.
  void applyBoxFit(std::int64_t id, const std::string& fit);

  // For tests: the engine new players are made with (none: the shared media engine), the views
  // known under an id (dead ones included), and forgetting everything (players are disposed).
  std::shared_ptr<platform::MediaEngine> engine;
  const std::vector<WeakPlatformViewRef>* viewsOf(std::int64_t id) const;
  std::size_t playerCount() const { return players_.size(); }
  void resetForTesting();

  PlayerRegistry() = default;
  PlayerRegistry(const PlayerRegistry&) = delete;
  PlayerRegistry& operator=(const PlayerRegistry&) = delete;

 private:
  void compactViews(std::int64_t id);

  std::map<std::int64_t, std::shared_ptr<VideoPlayer>> players_;
  std::map<std::int64_t, std::vector<WeakPlatformViewRef>> views_;
  // Lets player closures hold the registry weakly although it lives for ever.
  std::shared_ptr<PlayerRegistry*> self_ = std::make_shared<PlayerRegistry*>(this);
};

}  // namespace vidplay
