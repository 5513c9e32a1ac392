#pragma once
// An in-memory desktop for tests: one framebuffer that tests paint into and
// resize, split into any list of displays. Safe to use from several threads,
// so a test may paint while a capturer grabs on the blocking pool. Every
// paint is reported to the watchers on the painting thread, after the pixels
// changed, as a real backend's signal would be; fillUnseen() is a change the
// platform misses.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/screen.h"

namespace yarvo {

class FakeScreen : public Screen {
 public:
  // One display covering the whole framebuffer, painted black.
  FakeScreen(int width, int height, PixelFormat format = PixelFormat::rgbx);

  int displayCount() override;
  Rect displayBounds(int i) override;
  Error capture(const Rect& r, CapturedImage& out) override;
  bool watch(ScreenWatcher* w) override;
  void unwatch(ScreenWatcher* w) override;

  // Colours are 0xRRGGBB.
  void paint(int x, int y, std::uint32_t rgb);
  void fill(const Rect& r, std::uint32_t rgb);  // clipped to the framebuffer
  void fillUnseen(const Rect& r, std::uint32_t rgb);  // a fill no watcher hears of
  std::uint32_t pixel(int x, int y);
  // Copies a caller's BGRX or RGBX image (stride bytes per row) to (x, y).
  void blit(int x, int y, const std::uint8_t* src, int w, int h, int stride, PixelFormat srcFormat);

  // New framebuffer size, cleared to black, as one display again.
  void resize(int width, int height);
  // Splits the framebuffer into these displays (they may leave gaps); an
  // empty list means no display is attached.
  void setDisplays(std::vector<Rect> displays);
  // Makes the next capture fail with `err`, as a locked desktop would.
  void failNextCapture(Error err);
  int captures();

 private:
  void putLocked(std::uint8_t* p, std::uint32_t rgb) const;
  // The part of r inside the framebuffer; empty when none is.
  Rect fillLocked(const Rect& r, std::uint32_t rgb);
  void tell(const Rect& r);

  screenWatchers watchers_;

  std::mutex mu_;
  int width_, height_;
  PixelFormat format_;
  std::vector<std::uint8_t> fb_;
  std::vector<Rect> displays_;
  Error failNext_;
  int captures_ = 0;
};

}  // namespace yarvo
