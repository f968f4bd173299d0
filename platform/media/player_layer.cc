/*
 * Scales a player's latest picture into an RGBA image on the CPU. PlayerLayer::render fills the
 * image with the background, takes the current frame and passes it to drawVideoFrame, which gets
 * the target rectangle from videoRectForGravity and blends source pixels into the part of it that
 * lies inside the image. The player is asked for its picture at each call; no frame is kept here.
 */
#include "platform/media/player_layer.h"

#include <algorithm>
#include <cmath>

namespace platform {

VideoRect videoRectForGravity(VideoGravity gravity, int srcW, int srcH, int dstW, int dstH) {
  VideoRect r{0, 0, double(dstW), double(dstH)};
  if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0 || gravity == VideoGravity::resize) {
    return r;
  }
  const double sx = double(dstW) / srcW, sy = double(dstH) / srcH;
  // The smaller factor fits the whole picture, the larger covers the area. 1920 x 1080 into 1000 x
  // 1000 gives factors 0.521 and 0.926: fitted, it is 1000 x 562.5 at y 218.75; filling, about
  // 1778 x 1000 at x -389.
  const double s = gravity == VideoGravity::resizeAspect ? std::min(sx, sy) : std::max(sx, sy);
  r.width = srcW * s;
  r.height = srcH * s;
  r.x = (dstW - r.width) / 2;
  r.y = (dstH - r.height) / 2;
  return r;
}

void drawVideoFrame(const VideoFrame& frame, VideoGravity gravity, uint8_t* rgba, int width,
                    int height, int stride) {
  if (frame.width <= 0 || frame.height <= 0 || width <= 0 || height <= 0) return;
  if (stride <= 0) stride = width * 4;
  const VideoRect r = videoRectForGravity(gravity, frame.width, frame.height, width, height);
  // Destination pixels whose centres fall inside the picture's rectangle.
  const int x0 = std::max(0, int(std::ceil(r.x - 0.5)));
  const int x1 = std::min(width, int(std::ceil(r.x + r.width - 0.5)));
  // With y 218.75 and height 562.5 the rows run from 219 to 780 (y1 is 781); what reaches outside
  // the image is clipped.
  const int y0 = std::max(0, int(std::ceil(r.y - 0.5)));
  const int y1 = std::min(height, int(std::ceil(r.y + r.height - 0.5)));
  if (x0 >= x1 || y0 >= y1) return;
  const double fx = frame.width / r.width, fy = frame.height / r.height;
  const int maxX = frame.width - 1, maxY = frame.height - 1;
  for (int y = y0; y < y1; ++y) {
    // Centres map to centres, hence the two halves. Doubling 2 rows to 4, output row 1 reads
    // source position 0.25, three quarters row 0 and one quarter row 1; output row 0 gives -0.25
    // and is clamped to the edge.
    const double sy = std::clamp((y + 0.5 - r.y) * fy - 0.5, 0.0, double(maxY));
    const int iy = int(sy);
    const int iy1 = std::min(iy + 1, maxY);
    const double wy = sy - iy;
    uint8_t* out = rgba + size_t(y) * stride + size_t(x0) * 4;
    for (int x = x0; x < x1; ++x, out += 4) {
      const double sx = std::clamp((x + 0.5 - r.x) * fx - 0.5, 0.0, double(maxX));
      const int ix = int(sx);
      const int ix1 = std::min(ix + 1, maxX);
      const double wx = sx - ix;
      const uint8_t* p00 = frame.pixel(ix, iy);
      const uint8_t* p01 = frame.pixel(ix1, iy);
      const uint8_t* p10 = frame.pixel(ix, iy1);
      const uint8_t* p11 = frame.pixel(ix1, iy1);
      for (int c = 0; c < 3; ++c) {
        const double top = p00[c] + (p01[c] - p00[c]) * wx;
        const double bottom = p10[c] + (p11[c] - p10[c]) * wx;
        out[c] = uint8_t(std::lround(top + (bottom - top) * wy));
      }
      out[3] = 255;
    }
  }
}

std::shared_ptr<const VideoFrame> PlayerLayer::currentFrame() const {
  if (!player_ || !player_->currentItem()) return nullptr;
  return player_->currentVideoFrame();
}

bool PlayerLayer::render(uint8_t* rgba, int width, int height, int stride) const {
  if (width <= 0 || height <= 0) return false;
  if (stride <= 0) stride = width * 4;
  const uint8_t bg[4] = {uint8_t(background_ >> 24), uint8_t(background_ >> 16),
                         uint8_t(background_ >> 8), uint8_t(background_)};
  for (int y = 0; y < height; ++y) {
    uint8_t* row = rgba + size_t(y) * stride;
    for (int x = 0; x < width; ++x) std::copy(bg, bg + 4, row + size_t(x) * 4);
  }
  auto frame = currentFrame();
  // The background is already painted by now, so false still leaves a complete image.
  if (!frame) return false;
  drawVideoFrame(*frame, gravity_, rgba, width, height, stride);
  return true;
}

VideoFrame PlayerLayer::render(int width, int height) const {
  VideoFrame out;
  out.width = std::max(0, width);
  out.height = std::max(0, height);
  out.stride = out.width * 4;
  out.pixels.resize(size_t(out.stride) * out.height);
  render(out.pixels.data(), out.width, out.height, out.stride);
  if (auto f = currentFrame()) out.presentationTime = f->presentationTime;
  return out;
}

}  // namespace platform
