#pragma once
// The change signal of desktop duplication: one thread per display waits in
// the duplication's frame wait and reports where each new frame changed.
// The duplication itself sits behind dupSource, so the thread's handling of
// lost access (a desktop switch, a mode change, the secure desktop) can be
// tried without a graphics driver. Windows-only header.
#include <windows.h>
#include <dxgi1_2.h>

#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/screen.h"

namespace yarvo {

// One display's duplication as the watch thread sees it.
class dupSource {
 public:
  enum class got {
    frame,  // a new picture: `where` says where (never empty)
    idle,   // nothing new in time, or only the pointer moved
    lost,   // the duplication is gone; recreate() may bring it back
  };
  virtual ~dupSource() = default;
  // Waits up to `ms` for the next frame and keeps its pixels for capture
  // before it returns, so a capture after the report sees the change.
  virtual got next(unsigned ms, std::vector<Rect>& where) = 0;
  virtual bool recreate() = 0;
};

struct dupWatchTiming {
  unsigned frameWait = 100;  // ms per frame wait: also how soon a stop is seen
  unsigned tick = 15;        // ms between "anything" reports while duplication is gone
  unsigned retryFirst = 50;  // ms before the first attempt to duplicate again, doubling
  unsigned retryMax = 5000;
};

// Runs one source's thread from construction to destruction. While the
// duplication is gone the watchers hear "anything may have changed" at the
// tick, which is the host's polling under another name, and the duplication
// is tried again with doubling waits; a failure that persists never ends
// the thread or the program.
class dupWatch {
 public:
  dupWatch(std::unique_ptr<dupSource> src, screenWatchers& out, dupWatchTiming t = {});
  ~dupWatch();
  dupWatch(const dupWatch&) = delete;
  dupWatch& operator=(const dupWatch&) = delete;

 private:
  void run();
  bool stopWithin(unsigned ms) const { return ::WaitForSingleObject(stop_, ms) == WAIT_OBJECT_0; }

  std::unique_ptr<dupSource> src_;
  screenWatchers& out_;
  dupWatchTiming t_;
  HANDLE stop_;
  std::thread th_;
};

// Where a frame changed in virtual-desktop pixels, from its metadata in the
// display's own coordinates: the dirty rectangles and both ends of every
// move, clipped to the display; the whole display when there is no
// metadata, and the bounding box of a flood of rectangles.
std::vector<Rect> dupChangedArea(const Rect& display, std::span<const DXGI_OUTDUPL_MOVE_RECT> moves,
                                 std::span<const RECT> dirty);

}  // namespace yarvo
