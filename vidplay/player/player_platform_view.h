// The embedded player views: the factory the plugin registers under the view type, the platform
// view it makes for each embedding, and the native view that shows a player's picture.
//
// Threads: main thread only (the host creates and destroys views there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/engine/plugin.h"
#include "platform/media/player_layer_view.h"

namespace vidplay {

// The gravity a fit word gives: "cover" fills (cropped), "fill" stretches, any other text
// (compared exactly) fits the whole picture.
platform::VideoGravity gravityForFit(const std::string& fit);

// A native view whose layer shows a player; black when it shows nothing.
class PlayerLayerView : public platform::PlayerLayerView {
 public:
  explicit PlayerLayerView(platform::Rect frame);
  void attachPlayer(std::shared_ptr<platform::MediaPlayer> player);
  void setBoxFit(const std::string& fit);
};

class PlayerPlatformView : public FlutterPlatformView {
 public:
  // Shows the player under `playerId` (created if there is none) with `fit`, and registers the
  // view with the registry.
  static std::shared_ptr<PlayerPlatformView> create(platform::Rect frame, std::int64_t playerId,
                                                    const std::string& fit);
  ~PlayerPlatformView() override;

  std::shared_ptr<platform::View> view() override { return playerView_; }
  std::int64_t playerId() const { return playerId_; }
  const std::shared_ptr<PlayerLayerView>& playerView() const { return playerView_; }

 private:
  PlayerPlatformView(std::int64_t playerId, platform::Rect frame);

  std::int64_t playerId_;
  std::shared_ptr<PlayerLayerView> playerView_;
};

class PlayerViewFactory : public FlutterPlatformViewFactory {
 public:
  explicit PlayerViewFactory(FlutterBinaryMessenger* messenger) : messenger_(messenger) {}

  // Arguments: a map with the player id (a number; otherwise the view identifier is the id)
  // and the fit (a text; otherwise the default fit).
  std::shared_ptr<FlutterPlatformView> createWithFrame(platform::Rect frame, std::int64_t viewId,
                                                       const FlutterValue& args) override;

  FlutterBinaryMessenger* messenger() const { return messenger_; }

 private:
  FlutterBinaryMessenger* messenger_;
};

}  // namespace vidplay
