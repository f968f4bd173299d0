// A native view backed by a PlayerLayer: it shows the layer's player's latest picture, scaled by
// the layer's video gravity into the view's bounds, on black. With no player, or no picture
// yet, the view is black. Its background colour and the layer's are black from creation.
//
// Threads: main thread only (views are UI state).
#pragma once

#include <memory>

#include "platform/engine/view.h"
#include "platform/media/player_layer.h"

namespace platform {

class PlayerLayerView : public View {
 public:
  explicit PlayerLayerView(Rect frame = {});

  PlayerLayer& layer() { return *layer_; }
  const PlayerLayer& layer() const { return *layer_; }

  // The layer's player (none: show nothing).
  void setPlayer(std::shared_ptr<MediaPlayer> player) { layer_->setPlayer(std::move(player)); }
  const std::shared_ptr<MediaPlayer>& player() const { return layer_->player(); }
  void setVideoGravity(VideoGravity g) { layer_->setVideoGravity(g); }
  VideoGravity videoGravity() const { return layer_->videoGravity(); }

  void render(Image& image) const override;

 private:
  std::unique_ptr<PlayerLayer> layer_;
};

}  // namespace platform
