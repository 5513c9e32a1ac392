#pragma once
// The screen seam: how many displays are attached, where each one sits on the
// virtual desktop, and a copy of any rectangle of that desktop.
//
// Contract
// - Callers are capturers (one per screen stream) running their grabs on the
//   blocking pool, never on the I/O threads: every call may block on the
//   display server. Several capturers may share one Screen; each call is
//   serialised inside the backend (the X connection is used by one thread at
//   a time), so any thread may call any method at any time.
// - Order: a capturer asks displayCount() and displayBounds() when it resets
//   and reads displayBounds() again before every capture, so that a mode
//   change or a monitor that went away is seen at the next grab. Nothing here
//   is cached across calls by contract; a backend re-reads what it must.
// - Displays are numbered from 0 in the order the platform lists them. Bounds
//   are physical pixels of the virtual desktop; an index that does not exist
//   (any more) gives an empty Rect rather than an error.
// - capture() fills `out` with a view of the rectangle: `data` points at the
//   top-left pixel, rows run top to bottom `stride` bytes apart, 4 bytes per
//   pixel in `format`. The pixels stay valid and unchanged until the next
//   capture into the same CapturedImage or until it is destroyed. The backend
//   may keep its buffers (for example a shared-memory segment) inside `out`
//   so that the next capture of the same size allocates nothing; a
//   CapturedImage may outlive the Screen that filled it.
// - capture() of a rectangle that is empty or not inside the desktop, or a
//   failed copy, returns an error and leaves `out` without pixels.
//
// Change signal
// - watch() asks the backend to say when the desktop changes, so a capturer
//   can look when something happened instead of at a fixed pace. A backend
//   that cannot tell (GDI has no such signal) returns false and the caller
//   keeps looking by itself; nothing else about the Screen changes.
// - Reports come on a thread of the backend, in the order the platform saw
//   the changes, each after the pixels it names have changed, so a capture
//   begun after a report shows at least that change. A report must be quick
//   and must not call back into the Screen (the backend may hold its own
//   locks); it lists the changed rectangles in virtual-desktop pixels, or
//   none at all when the backend lost track of where (a mode change, a flood
//   of changes), which means "anything may have changed".
// - Changes the platform does not see (some direct rendering, a driver that
//   skips the signal) go unreported: a caller that follows the signal still
//   looks at the whole display now and then.
// - unwatch() may be called from any thread but never from inside a report;
//   once it returns, the watcher is called no more and may be destroyed. A
//   watcher must leave before the Screen is destroyed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "task/error.h"

namespace yarvo {

// Byte order of a pixel in memory; the fourth byte carries no meaning.
enum class PixelFormat { bgrx, rgbx };

// Backend-owned storage behind a CapturedImage's pixels.
class ImageStorage {
 public:
  virtual ~ImageStorage() = default;
};

struct CapturedImage {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next
  PixelFormat format = PixelFormat::bgrx;
  std::unique_ptr<ImageStorage> storage;

  const std::uint8_t* pixel(int x, int y) const { return data + static_cast<std::size_t>(y) * stride + x * 4; }
  void clear() {
    data = nullptr;
    width = height = stride = 0;
  }
};

// Told where the desktop changed; see "Change signal" above.
class ScreenWatcher {
 public:
  virtual ~ScreenWatcher() = default;
  // `where` empty: anything may have changed.
  virtual void screenChanged(std::span<const Rect> where) = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual int displayCount() = 0;
  virtual Rect displayBounds(int i) = 0;
  virtual Error capture(const Rect& r, CapturedImage& out) = 0;
  // False when this backend has no change signal.
  virtual bool watch(ScreenWatcher*) { return false; }
  virtual void unwatch(ScreenWatcher*) {}
};

// The watchers of one backend. Reports reach them under one lock, so that
// remove() waits out a report in progress and a removed watcher is never
// called again.
class screenWatchers {
 public:
  // True when `w` is the first watcher (the backend may start its signal).
  bool add(ScreenWatcher* w) {
    std::lock_guard lk(mu_);
    list_.push_back(w);
    return list_.size() == 1;
  }
  // True when the last watcher left (the backend may stop its signal).
  bool remove(ScreenWatcher* w) {
    std::lock_guard lk(mu_);
    std::erase(list_, w);
    return list_.empty();
  }
  void report(std::span<const Rect> where) {
    std::lock_guard lk(mu_);
    for (ScreenWatcher* w : list_) w->screenChanged(where);
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return list_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::vector<ScreenWatcher*> list_;
};

// This build's screen: on X11 the screen of `display` ("" means $DISPLAY),
// on Windows the desktop (display is ignored). Null when there is no
// display to open.
std::unique_ptr<Screen> newScreen(const std::string& display = "");

// One black display of width x height that never changes, for a PC with no
// display to share: viewers still get a picture. Null for an empty size.
std::unique_ptr<Screen> newBlankScreen(int width, int height);

}  // namespace yarvo
