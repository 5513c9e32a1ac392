#pragma once
// capturer: turns one display into a stream of tile records. Each grab copies
// the display, hashes its 64 x 64 tiles, joins the changed ones into
// rectangles and encodes each rectangle as one record: an 8-byte header of
// big-endian 16-bit x, y, width, height (relative to the display) and then
// one baseline JPEG of exactly that size.
//
// One task at a time uses a capturer (it has no lock): it sets `display` and
// `quality`, calls reset(), grab(), follow() and unfollow(), and reads
// bounds(). grab() blocks on the screen and the encoder, and follow() and
// unfollow() may start or stop a thread of the backend, so run them through
// offload(). changesWaiting() alone may be asked from any thread. The Screen
// must outlive the capturer.
//
// Following the screen's change signal, a grab can look only at the tiles
// the signal named since the last grab, and skip the copy when it named
// none; the caller decides when to look at everything anyway, since a
// platform may miss some changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/damage.h"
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
  // Bytes left free in front of each record, so that a sender can put its
  // frame header there and send the record without copying it again.
  std::size_t room = 0;

  // The display's rectangle on the virtual desktop as read by the last reset.
  const Rect& bounds() const { return bounds_; }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  std::uint64_t seed() const { return seed_; }

  // Re-reads the displays (an index past the end falls back to 0) and the
  // bounds, and rebuilds the tile grid; the next grab reports every tile.
  void reset();
  // Which tiles a grab without `full` hashes: all of them, or only those the
  // change signal named (all of them when not following).
  enum class look { everything, signalled };

  // One capture step; with `full` every tile is reported. Each record
  // starts after `room` bytes. After an error, or when the records were
  // lost, the caller must grab with `full` next.
  Result<std::vector<Bytes>> grab(bool full, look where = look::everything);

  // Follows the screen's change signal: `wake` runs on a backend thread
  // whenever something on this display changed; it must be quick and must
  // not touch the capturer. False when the screen has no signal, and then
  // the caller keeps looking by itself.
  bool follow(std::function<void()> wake);
  void unfollow();
  bool following() const { return following_; }
  // A change was signalled that no grab has looked at yet.
  bool changesWaiting() const { return damage_.pending(); }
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
  std::vector<std::uint8_t> signalled_;
  CapturedImage img_;
  damageTiles damage_;
  bool following_ = false;
};

// A capturer with a fresh random seed, reset onto `display`.
std::unique_ptr<capturer> newCapturer(Screen& screen, int display);

}  // namespace yarvo
