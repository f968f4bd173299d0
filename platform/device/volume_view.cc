/*
 * Draws a volume bar over the base view's rendering, reading the shared audio session at each
 * render, so a new volume shows at the next one.
 */
#include "platform/device/volume_view.h"

#include <algorithm>
#include <cmath>

#include "platform/device/audio_session.h"

namespace platform {

VolumeView::VolumeView(Rect frame) : View(frame) {}

void VolumeView::render(Image& image) const {
  View::render(image);
  if (image.width <= 0 || image.height <= 0) return;
  const int filled = static_cast<int>(
      std::lround(std::clamp(AudioSession::shared().outputVolume(), 0.0, 1.0) * image.width));
  // A height of 40 gives thickness 8 and top 16; heights below 5 still get one row.
  const int thickness = std::max(1, image.height / 5);
  const int top = (image.height - thickness) / 2;
  constexpr Color kFilled{0, 122, 255, 255};
  constexpr Color kTrack{200, 200, 200, 255};
  for (int y = top; y < top + thickness; ++y) {
    for (int x = 0; x < image.width; ++x) image.setPixel(x, y, x < filled ? kFilled : kTrack);
  }
}

}  // namespace platform
