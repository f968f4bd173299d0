// A player layer: shows the latest decoded picture of a player, scaled into the layer's size by
// its video gravity, over its background colour (black by default).
//
//   resizeAspect      the whole picture, aspect kept, centred; bars of background colour
//   resizeAspectFill  the picture fills the layer, aspect kept, centred; the overflow is cut
//   resize            the picture stretched to the layer's size
//
// The layer holds its player strongly (as long as it shows it).
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/media_player.h"
#include "platform/media/video_frame.h"

namespace platform {

enum class VideoGravity { resizeAspect, resizeAspectFill, resize };

// Where a picture of srcW x srcH lands in a dstW x dstH area; may reach outside it (fill).
struct VideoRect {
  double x = 0, y = 0, width = 0, height = 0;
};
VideoRect videoRectForGravity(VideoGravity gravity, int srcW, int srcH, int dstW, int dstH);

class PlayerLayer {
 public:
  PlayerLayer() = default;
  PlayerLayer(const PlayerLayer&) = delete;
  PlayerLayer& operator=(const PlayerLayer&) = delete;

  const std::shared_ptr<MediaPlayer>& player() const { return player_; }
  void setPlayer(std::shared_ptr<MediaPlayer> player) { player_ = std::move(player); }
  VideoGravity videoGravity() const { return gravity_; }
  void setVideoGravity(VideoGravity g) { gravity_ = g; }
  // RGBA of the background; opaque black by default.
  uint32_t backgroundColor() const { return background_; }
  void setBackgroundColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    background_ = (uint32_t(r) << 24) | (uint32_t(g) << 16) | (uint32_t(b) << 8) | a;
  }

  // The player's latest picture, if it has one.
  std::shared_ptr<const VideoFrame> currentFrame() const;
  // Paints the layer into an RGBA image of width x height (stride bytes per row): background,
  // then the picture placed by the gravity (bilinear scaling). Returns whether a picture was
  // drawn. `stride` 0 means width * 4.
  bool render(uint8_t* rgba, int width, int height, int stride = 0) const;
  // The same, into a new frame.
  VideoFrame render(int width, int height) const;

 private:
  std::shared_ptr<MediaPlayer> player_;
  VideoGravity gravity_ = VideoGravity::resizeAspect;
  uint32_t background_ = 0x000000ffu;
};

// Paints `frame` into the image as PlayerLayer::render does (without the background).
void drawVideoFrame(const VideoFrame& frame, VideoGravity gravity, uint8_t* rgba, int width,
                    int height, int stride);

}  // namespace platform
