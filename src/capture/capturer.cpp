#include "capture/capturer.h"

#include <random>

#include "capture/encode.h"
#include "capture/pool.h"

namespace yarvo {

capturer::capturer(Screen& screen, int display, std::uint64_t seed) : display(display), screen_(screen), seed_(seed) {
  reset();
}

capturer::~capturer() { unfollow(); }

bool capturer::follow(std::function<void()> wake) {
  if (following_) return true;
  damage_.setWake(std::move(wake));
  following_ = screen_.watch(&damage_);
  return following_;
}

void capturer::unfollow() {
  if (!following_) return;
  screen_.unwatch(&damage_);
  following_ = false;
  damage_.setWake(nullptr);
}

void capturer::reset() {
  if (display < 0 || display >= screen_.displayCount()) display = 0;
  bounds_ = screen_.displayBounds(display);
  cols_ = bounds_.empty() ? 0 : tileCount(bounds_.width());
  rows_ = bounds_.empty() ? 0 : tileCount(bounds_.height());
  prev_.assign(static_cast<std::size_t>(cols_) * rows_, 0);
  damage_.setGrid(bounds_, cols_, rows_);
  // Zeroed hashes alone would almost always mark every tile; the flag makes
  // "the first grab after a reset is whole" exact.
  resetPending_ = true;
}

Result<std::vector<Bytes>> capturer::grab(bool full, look where) {
  if (screen_.displayBounds(display) != bounds_) reset();
  if (resetPending_) full = true;
  if (bounds_.empty()) return {{}, Error::of("no display to capture")};

  // The marks are taken before the copy: a change reported from now on is
  // looked at again by the next grab, so none falls between copy and marks.
  const bool onlySignalled = following_ && !full && where == look::signalled;
  const bool marked = following_ && damage_.take(signalled_);
  if (onlySignalled && !marked) return {{}, Error::none()};

  if (auto err = screen_.capture(bounds_, img_)) {
    if (following_) damage_.markAll();
    return {{}, err};
  }
  // The grid was built for bounds_; a backend that handed back another size
  // would make every tile offset wrong.
  if (img_.width != bounds_.width() || img_.height != bounds_.height()) {
    if (following_) damage_.markAll();
    return {{}, Error::of("captured image does not match the display")};
  }
  resetPending_ = false;

  changed_.assign(prev_.size(), 0);
  if (full) {
    // The answer is known before any hash: one record of the whole display.
    // Hashing beside the encoder instead of before it makes a full grab cost
    // about one JPEG encode.
    const Rect whole{0, 0, img_.width, img_.height};
    std::vector<Bytes> recs(1);
    Error err;
    parallelFor(2, 1, [&](int i) {
      if (i == 0)
        err = encodeRecord(img_, whole, quality, recs[0], room);
      else
        hashTiles(img_, seed_, cols_, rows_, true, prev_, changed_);
    });
    if (err) return {{}, err};
    return {std::move(recs), Error::none()};
  }
  hashTiles(img_, seed_, cols_, rows_, full, prev_, changed_, onlySignalled ? &signalled_ : nullptr);
  std::vector<run> runs = joinRuns(changed_, cols_, rows_);
  if (runs.empty()) return {{}, Error::none()};

  std::vector<Rect> rects;
  rects.reserve(runs.size());
  for (const run& r : runs) rects.push_back(runPixels(r, img_.width, img_.height));
  return encodeRecords(img_, rects, quality, room);
}

ScreenInfo capturer::screenInfo(const std::string& name) {
  return ScreenInfo{bounds_.width(), bounds_.height(), name, screen_.displayCount(), display};
}

int capturer::displayCount() { return screen_.displayCount(); }

std::unique_ptr<capturer> newCapturer(Screen& screen, int display) {
  // The seed only keeps hashes unpredictable between streams; it protects
  // nothing, so the standard random device is enough.
  std::random_device rd;
  std::uint64_t seed = 0;
  while (seed == 0) seed = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  return std::make_unique<capturer>(screen, display, seed);
}

}  // namespace yarvo
