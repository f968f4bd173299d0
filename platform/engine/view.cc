/*
 * Software drawing and the view tree behind it. A snapshot renders a view into a fresh image, then
 * blends each visible subview's own snapshot over it in list order, so later subviews cover
 * earlier ones. Parents own subviews through shared pointers, while the link back to the parent is
 * a raw pointer that adding, removing and destruction must keep in step.
 */
#include "platform/engine/view.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/application.h"

namespace platform {

// Negative sizes become 0, and the buffer is sized from the clamped members, not the arguments.
Image::Image(int w, int h, Color fill) : width(std::max(w, 0)), height(std::max(h, 0)) {
  rgba.resize(static_cast<size_t>(width) * height * 4);
  this->fill(fill);
}

Color Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return Color::clear();
  // With width 10, pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Image::setPixel(int x, int y, Color c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void Image::fill(Color c) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    rgba[i] = c.r;
    rgba[i + 1] = c.g;
    rgba[i + 2] = c.b;
    rgba[i + 3] = c.a;
  }
}

void Image::drawOver(const Image& src, int x, int y) {
  // Clips to both images. A source 10 wide at x = -4 on a target 5 wide covers target columns 0 to
  // 4, read from source columns 4 to 8.
  int x0 = std::max(0, x), y0 = std::max(0, y);
  int x1 = std::min(width, x + src.width), y1 = std::min(height, y + src.height);
  for (int dy = y0; dy < y1; ++dy) {
    for (int dx = x0; dx < x1; ++dx) {
      const uint8_t* s = &src.rgba[(static_cast<size_t>(dy - y) * src.width + (dx - x)) * 4];
      uint8_t* d = &rgba[(static_cast<size_t>(dy) * width + dx) * 4];
      unsigned sa = s[3];
      if (sa == 255) {
        std::copy(s, s + 4, d);
        continue;
      }
      if (sa == 0) continue;
      // Source over destination, not premultiplied.
      unsigned da = d[3];
      // Source 200 at alpha 128 over an opaque 100 gives outA 255 and (25600 + 12700) / 255 = 150.
      unsigned outA = sa + da * (255 - sa) / 255;
      for (int c = 0; c < 3; ++c) {
        unsigned num = s[c] * sa + d[c] * da * (255 - sa) / 255;
        d[c] = static_cast<uint8_t>(outA ? num / outA : 0);
      }
      d[3] = static_cast<uint8_t>(outA);
    }
  }
}

View::View(Rect frame) : frame_(frame) {}

View::~View() {
  // Subviews held elsewhere can outlive this view, so their raw parent pointers are cleared.
  for (auto& sub : subviews_) sub->superview_ = nullptr;
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  auto keep = view;
  // Detaching first keeps the view in one list only; adding it again to the same parent moves it
  // to the top.
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  superview_ = nullptr;
  auto& subs = parent->subviews_;
  auto it = std::find_if(subs.begin(), subs.end(),
                         [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  if (it != subs.end()) {
    auto keep = std::move(*it);  // released after the vector is consistent again
    subs.erase(it);
  }
}

void View::render(Image& image) const {
  image.fill(backgroundColor_);
}

// The view's own hidden flag is not consulted, only those of its subviews. A subview reaching past
// the edges is clipped by drawOver.
Image View::snapshot() const {
  Image image(static_cast<int>(std::lround(frame_.width)),
              static_cast<int>(std::lround(frame_.height)));
  render(image);
  for (const auto& sub : subviews_) {
    if (sub->isHidden()) continue;
    Image s = sub->snapshot();
    image.drawOver(s, static_cast<int>(std::lround(sub->frame().x)),
                   static_cast<int>(std::lround(sub->frame().y)));
  }
  return image;
}

Window::Window(Rect frame) : View(frame) {
  setBackgroundColor(Color::black());
}

bool Window::isKeyWindow() const {
  return Application::shared().keyWindow().get() == this;
}

}  // namespace platform
