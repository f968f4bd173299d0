/*
 * Creates the native view that shows a player's video inside the Flutter interface. The factory
 * reduces the creation arguments to a player id and a fit word, and create() then joins the
 * registry's player to a layer view and registers the result. The destructor undoes that
 * registration under the same id.
 */
#include "vidplay/player/player_platform_view.h"

#include "vidplay/player/arguments.h"
#include "vidplay/player/player_names.h"
#include "vidplay/player/player_registry.h"

namespace vidplay {

// The match is exact and case-sensitive; "contain" and unknown words alike keep the whole picture
// visible.
platform::VideoGravity gravityForFit(const std::string& fit) {
  if (fit == names::fitCover()) return platform::VideoGravity::resizeAspectFill;
  if (fit == names::fitFill()) return platform::VideoGravity::resize;
  return platform::VideoGravity::resizeAspect;
}

PlayerLayerView::PlayerLayerView(platform::Rect frame) : platform::PlayerLayerView(frame) {
  // Black shows wherever the picture leaves space: a 16:9 video fitted into 400x300 covers
  // 400x225, leaving 75 rows.
  setBackgroundColor(platform::Color::black());
  layer().setBackgroundColor(0, 0, 0, 255);
}

void PlayerLayerView::attachPlayer(std::shared_ptr<platform::MediaPlayer> player) {
  setPlayer(std::move(player));
}

void PlayerLayerView::setBoxFit(const std::string& fit) {
  setVideoGravity(gravityForFit(fit));
}

PlayerPlatformView::PlayerPlatformView(std::int64_t playerId, platform::Rect frame)
    : playerId_(playerId), playerView_(std::make_shared<PlayerLayerView>(frame)) {}

std::shared_ptr<PlayerPlatformView> PlayerPlatformView::create(platform::Rect frame,
                                                               std::int64_t playerId,
                                                               const std::string& fit) {
  std::shared_ptr<PlayerPlatformView> view(new PlayerPlatformView(playerId, frame));
  auto& registry = PlayerRegistry::shared();
  auto player = registry.playerFor(playerId);
  view->playerView_->attachPlayer(player->player());
  view->playerView_->setBoxFit(fit);
  registry.registerView(view, playerId);
  return view;
}

PlayerPlatformView::~PlayerPlatformView() {
  // A raw pointer identifies the view, because no shared_ptr to it can be obtained once
  // destruction has begun.
  PlayerRegistry::shared().unregisterView(this, playerId_);
}

std::shared_ptr<FlutterPlatformView> PlayerViewFactory::createWithFrame(platform::Rect frame,
                                                                        std::int64_t viewId,
                                                                        const FlutterValue& args) {
  const FlutterMap* map = args.asMap();
  // Null, non-map arguments or keys that are not text count as no arguments, so both defaults
  // below apply.
  const bool usable = map && map->hasTextKeys();
  const FlutterValue* idValue = usable ? argumentIn(*map, names::viewArgPlayerId()) : nullptr;
  const FlutterValue* fitValue = usable ? argumentIn(*map, names::viewArgFit()) : nullptr;
  // Without a usable id the view's own number selects the player: view 7 with no arguments shows
  // player 7 with the "contain" fit.
  const std::int64_t playerId = numericIntegerArgument(idValue).value_or(viewId);
  const std::string fit = textArgument(fitValue).value_or(names::defaultFit());
  return PlayerPlatformView::create(frame, playerId, fit);
}

}  // namespace vidplay
