#include "platform/fake/screen_fake.h"

#include <algorithm>
#include <cstring>

namespace yarvo {
namespace {

// Each capture is a snapshot: later paints must not show through the
// pixels a capturer is still hashing or encoding.
class FakeStorage : public ImageStorage {
 public:
  std::vector<std::uint8_t> pixels;
};

}  // namespace

FakeScreen::FakeScreen(int width, int height, PixelFormat format) : format_(format) { resize(width, height); }

int FakeScreen::displayCount() {
  std::lock_guard lk(mu_);
  return static_cast<int>(displays_.size());
}

Rect FakeScreen::displayBounds(int i) {
  std::lock_guard lk(mu_);
  if (i < 0 || i >= static_cast<int>(displays_.size())) return Rect{};
  return displays_[i];
}

Error FakeScreen::capture(const Rect& r, CapturedImage& out) {
  std::lock_guard lk(mu_);
  ++captures_;
  out.clear();
  if (failNext_) {
    Error err = failNext_;
    failNext_ = Error::none();
    return err;
  }
  if (r.empty() || r.minX < 0 || r.minY < 0 || r.maxX > width_ || r.maxY > height_)
    return Error::of("capture rectangle outside the desktop");
  auto* st = dynamic_cast<FakeStorage*>(out.storage.get());
  if (!st) {
    out.storage = std::make_unique<FakeStorage>();
    st = static_cast<FakeStorage*>(out.storage.get());
  }
  const int stride = r.width() * 4;
  st->pixels.resize(static_cast<std::size_t>(stride) * r.height());
  for (int y = 0; y < r.height(); ++y)
    std::memcpy(st->pixels.data() + static_cast<std::size_t>(y) * stride,
                fb_.data() + (static_cast<std::size_t>(r.minY + y) * width_ + r.minX) * 4, stride);
  out.data = st->pixels.data();
  out.width = r.width();
  out.height = r.height();
  out.stride = stride;
  out.format = format_;
  return Error::none();
}

void FakeScreen::putLocked(std::uint8_t* p, std::uint32_t rgb) const {
  std::uint8_t r = rgb >> 16, g = rgb >> 8, b = rgb;
  if (format_ == PixelFormat::rgbx) {
    p[0] = r, p[1] = g, p[2] = b;
  } else {
    p[0] = b, p[1] = g, p[2] = r;
  }
  p[3] = 255;
}

void FakeScreen::paint(int x, int y, std::uint32_t rgb) { fill(Rect{x, y, x + 1, y + 1}, rgb); }

Rect FakeScreen::fillLocked(const Rect& r, std::uint32_t rgb) {
  int x0 = std::max(r.minX, 0), y0 = std::max(r.minY, 0);
  int x1 = std::min(r.maxX, width_), y1 = std::min(r.maxY, height_);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) putLocked(&fb_[(static_cast<std::size_t>(y) * width_ + x) * 4], rgb);
  if (x0 >= x1 || y0 >= y1) return Rect{};
  return Rect{x0, y0, x1, y1};
}

void FakeScreen::tell(const Rect& r) {
  if (!r.empty()) watchers_.report(std::span<const Rect>(&r, 1));
}

void FakeScreen::fill(const Rect& r, std::uint32_t rgb) {
  Rect done;
  {
    std::lock_guard lk(mu_);
    done = fillLocked(r, rgb);
  }
  tell(done);
}

void FakeScreen::fillUnseen(const Rect& r, std::uint32_t rgb) {
  std::lock_guard lk(mu_);
  fillLocked(r, rgb);
}

bool FakeScreen::watch(ScreenWatcher* w) {
  watchers_.add(w);
  return true;
}

void FakeScreen::unwatch(ScreenWatcher* w) { watchers_.remove(w); }

std::uint32_t FakeScreen::pixel(int x, int y) {
  std::lock_guard lk(mu_);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const std::uint8_t* p = &fb_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  if (format_ == PixelFormat::rgbx) return (p[0] << 16) | (p[1] << 8) | p[2];
  return (p[2] << 16) | (p[1] << 8) | p[0];
}

void FakeScreen::blit(int x, int y, const std::uint8_t* src, int w, int h, int stride, PixelFormat srcFormat) {
  {
    std::lock_guard lk(mu_);
    for (int j = 0; j < h; ++j) {
      if (y + j < 0 || y + j >= height_) continue;
      const std::uint8_t* row = src + static_cast<std::size_t>(j) * stride;
      for (int i = 0; i < w; ++i) {
        if (x + i < 0 || x + i >= width_) continue;
        const std::uint8_t* s = row + i * 4;
        std::uint32_t rgb = srcFormat == PixelFormat::rgbx ? (s[0] << 16) | (s[1] << 8) | s[2]
                                                           : (s[2] << 16) | (s[1] << 8) | s[0];
        putLocked(&fb_[(static_cast<std::size_t>(y + j) * width_ + x + i) * 4], rgb);
      }
    }
  }
  tell(Rect{x, y, x + w, y + h});
}

void FakeScreen::resize(int width, int height) {
  {
    std::lock_guard lk(mu_);
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    fb_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    for (std::size_t i = 3; i < fb_.size(); i += 4) fb_[i] = 255;
    displays_ = {Rect{0, 0, width_, height_}};
  }
  // A mode change: the platform says "somewhere", not where.
  watchers_.report({});
}

void FakeScreen::setDisplays(std::vector<Rect> displays) {
  {
    std::lock_guard lk(mu_);
    displays_ = std::move(displays);
  }
  watchers_.report({});
}

void FakeScreen::failNextCapture(Error err) {
  std::lock_guard lk(mu_);
  failNext_ = std::move(err);
}

int FakeScreen::captures() {
  std::lock_guard lk(mu_);
  return captures_;
}

}  // namespace yarvo
