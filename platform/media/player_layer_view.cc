/*
 * Gives the view's image to its layer to paint, as tightly packed RGBA rows, after checking that
 * it has an area.
 */
#include "platform/media/player_layer_view.h"

namespace platform {

PlayerLayerView::PlayerLayerView(Rect frame)
    : View(frame), layer_(std::make_unique<PlayerLayer>()) {
  setBackgroundColor(Color::black());
  layer_->setBackgroundColor(0, 0, 0, 255);
}

void PlayerLayerView::render(Image& image) const {
  if (image.width <= 0 || image.height <= 0) return;
  layer_->render(image.rgba.data(), image.width, image.height, image.width * 4);
}

}  // namespace platform
