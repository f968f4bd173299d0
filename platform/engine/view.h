// Native views and windows. A view has a frame (in its superview's coordinates), bounds (its own
// size at the origin), subviews drawn over it in order, and a background colour. It can render
// itself into an RGBA image of its size, so the host can snapshot what it shows.
//
// Threads: main thread only (views, windows and their hierarchy are UI state).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 8-bit RGBA, not premultiplied.
struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  static constexpr Color clear() { return {0, 0, 0, 0}; }
  static constexpr Color black() { return {0, 0, 0, 255}; }
  static constexpr Color white() { return {255, 255, 255, 255}; }
  friend bool operator==(const Color&, const Color&) = default;
};

// An RGBA image, rows top to bottom, 4 bytes per pixel, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  Image() = default;
  Image(int w, int h, Color fill = Color::clear());
  Color pixel(int x, int y) const;
  void setPixel(int x, int y, Color c);
  void fill(Color c);
  // Draws `src` with its top-left corner at (x, y), blending by the source alpha, clipped.
  void drawOver(const Image& src, int x, int y);
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  virtual void setFrame(Rect frame) { frame_ = frame; }
  // {0, 0, frame width, frame height}.
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }

  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(Color c) { backgroundColor_ = c; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  // Adds `view` on top of the subviews (moving it from any earlier superview).
  void addSubview(std::shared_ptr<View> view);
  // Detaches this view from its superview, if any.
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }

  // Draws the view's own content into `image`, which has the size of the bounds (rounded to
  // whole pixels) and is clear on entry. The plain view fills its background colour; subclasses
  // draw what they show (a video frame, ...).
  virtual void render(Image& image) const;

  // The view as shown: its own render, then each visible subview's snapshot at its frame.
  Image snapshot() const;

 private:
  Rect frame_;
  Color backgroundColor_ = Color::clear();
  bool hidden_ = false;
  View* superview_ = nullptr;
  std::vector<std::shared_ptr<View>> subviews_;
};

// A top-level view. The application has one key window, sized like a phone screen (390 x 844)
// with a black background.
class Window : public View {
 public:
  explicit Window(Rect frame = {0, 0, 390, 844});
  bool isKeyWindow() const;
};

}  // namespace platform
