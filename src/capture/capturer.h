#pragma once
// capturer: turns one display into a stream of tile records. Each grab copies
// the display, hashes its 64 x 64 tiles, joins the changed ones into
// rectangles and encodes each rectangle as one record: an 8-byte header of
// big-endian 16-bit x, y, width, height (relative to the display) and then
// one baseline JPEG of exactly that size.
//
// One task at a time uses a capturer (it has no lock): it sets `display` and
// `quality`, calls reset() and grab(), and reads bounds(). grab() blocks on
// the screen and the encoder, so run it through offload(). The Screen must
// outlive the capturer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/tiles.h"
#include "platform/screen.h"
#include "task/error.h"

namespace yarvo {

using Bytes = std::vector<std::uint8_t>;

struct ScreenInfo {
  int W = 0;
  int H = 0;
  std::string Name;
  int Displays = 0;
  int Display = 0;
};

class capturer {
 public:
  capturer(Screen& screen, int display, std::uint64_t seed);
  ~capturer();
  capturer(const capturer&) = delete;
  capturer& operator=(const capturer&) = delete;

  // Index of the captured display; after changing it, call reset().
  int display = 0;
  // JPEG quality (1 to 100) for the next grab.
  int quality = 70;

  // The display's rectangle on the virtual desktop as read by the last reset.
  const Rect& bounds() const { return bounds_; }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  std::uint64_t seed() const { return seed_; }

  // Re-reads the displays (an index past the end falls back to 0) and the
  // bounds, and rebuilds the tile grid; the next grab reports every tile.
  void reset();
  // One capture step; with `full` every tile is reported. After an error, or
  // when the records were lost, the caller must grab with `full` next.
  Result<std::vector<Bytes>> grab(bool full);
  ScreenInfo screenInfo(const std::string& name);
  int displayCount();

 private:
  Screen& screen_;
  std::uint64_t seed_;
  Rect bounds_;
  int cols_ = 0, rows_ = 0;
  std::vector<std::uint64_t> prev_;
  bool resetPending_ = true;
  std::vector<std::uint8_t> changed_;
  CapturedImage img_;
};

// A capturer with a fresh random seed, reset onto `display`.
std::unique_ptr<capturer> newCapturer(Screen& screen, int display);

}  // namespace yarvo
