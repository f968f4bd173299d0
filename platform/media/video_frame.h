// A decoded video picture in 8-bit RGBA, rows top to bottom.
//
// Threads: immutable once made; shared between threads through shared_ptr<const VideoFrame>.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/media/media_time.h"

namespace platform {

struct VideoFrame {
  int width = 0;
  int height = 0;
  int stride = 0;               // bytes per row, at least width * 4
  std::vector<uint8_t> pixels;  // stride * height bytes: R, G, B, A per pixel
  MediaTime presentationTime;   // media time of the picture, when known

  // A frame of one colour; for tests and placeholders.
  static VideoFrame filled(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    VideoFrame f;
    f.width = width;
    f.height = height;
    f.stride = width * 4;
    f.pixels.resize(static_cast<size_t>(f.stride) * height);
    for (size_t i = 0; i + 3 < f.pixels.size(); i += 4) {
      f.pixels[i] = r;
      f.pixels[i + 1] = g;
      f.pixels[i + 2] = b;
      f.pixels[i + 3] = 255;
    }
    return f;
  }
  const uint8_t* pixel(int x, int y) const {
    return pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  }
};

}  // namespace platform
