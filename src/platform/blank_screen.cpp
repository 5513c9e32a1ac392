#include <memory>
#include <vector>

#include "platform/screen.h"

namespace yarvo {
namespace {

// One black framebuffer for the whole run. Captures point into it and hold
// a share of it, so an image may outlive the screen as the contract allows.
class sharedPixels : public ImageStorage {
 public:
  explicit sharedPixels(std::shared_ptr<const std::vector<std::uint8_t>> p) : pixels(std::move(p)) {}
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
};

class blankScreen : public Screen {
 public:
  blankScreen(int w, int h)
      : w_(w), h_(h), fb_(std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4, 0)) {}

  int displayCount() override { return 1; }
  Rect displayBounds(int i) override { return i == 0 ? Rect{0, 0, w_, h_} : Rect{}; }

  Error capture(const Rect& r, CapturedImage& out) override {
    out.clear();
    out.storage.reset();
    if (r.empty() || r.minX < 0 || r.minY < 0 || r.maxX > w_ || r.maxY > h_)
      return Error::of("capture outside the desktop");
    out.stride = w_ * 4;
    out.data = fb_->data() + static_cast<std::size_t>(r.minY) * out.stride + static_cast<std::size_t>(r.minX) * 4;
    out.width = r.width();
    out.height = r.height();
    out.format = PixelFormat::bgrx;
    out.storage = std::make_unique<sharedPixels>(fb_);
    return Error::none();
  }

 private:
  const int w_, h_;
  const std::shared_ptr<const std::vector<std::uint8_t>> fb_;
};

}  // namespace

std::unique_ptr<Screen> newBlankScreen(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return std::make_unique<blankScreen>(width, height);
}

}  // namespace yarvo
