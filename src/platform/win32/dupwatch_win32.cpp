// The watch thread of desktop duplication (dupwatch_win32.h).
#include "platform/win32/dupwatch_win32.h"

#include <algorithm>

namespace yarvo {

namespace {

// More rectangles than this go out as their bounding box: the capturer
// marks tiles either way, and a flood of tiny ones is slower to walk than
// the few extra tiles the box adds.
constexpr std::size_t maxRects = 256;

}  // namespace

std::vector<Rect> dupChangedArea(const Rect& display, std::span<const DXGI_OUTDUPL_MOVE_RECT> moves,
                                 std::span<const RECT> dirty) {
  std::vector<Rect> out;
  auto add = [&](LONG l, LONG t, LONG r, LONG b) {
    Rect c{std::max<int>(display.minX, display.minX + l), std::max<int>(display.minY, display.minY + t),
           std::min<int>(display.maxX, display.minX + r), std::min<int>(display.maxY, display.minY + b)};
    if (!c.empty()) out.push_back(c);
  };
  for (const auto& m : moves) {
    const RECT& d = m.DestinationRect;
    add(d.left, d.top, d.right, d.bottom);
    // What was under the source is uncovered too, though it usually comes
    // as a dirty rectangle of its own.
    LONG w = d.right - d.left, h = d.bottom - d.top;
    add(m.SourcePoint.x, m.SourcePoint.y, m.SourcePoint.x + w, m.SourcePoint.y + h);
  }
  for (const RECT& d : dirty) add(d.left, d.top, d.right, d.bottom);
  if (out.empty()) return {display};
  if (out.size() > maxRects) {
    Rect box = out[0];
    for (const Rect& r : out) {
      box.minX = std::min(box.minX, r.minX);
      box.minY = std::min(box.minY, r.minY);
      box.maxX = std::max(box.maxX, r.maxX);
      box.maxY = std::max(box.maxY, r.maxY);
    }
    return {box};
  }
  return out;
}

dupWatch::dupWatch(std::unique_ptr<dupSource> src, screenWatchers& out, dupWatchTiming t)
    : src_(std::move(src)), out_(out), t_(t), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  th_ = std::thread([this] { run(); });
}

dupWatch::~dupWatch() {
  ::SetEvent(stop_);
  th_.join();
  ::CloseHandle(stop_);
}

void dupWatch::run() {
  std::vector<Rect> where;
  bool live = true;
  unsigned delay = t_.retryFirst;
  ULONGLONG nextTry = 0;
  while (!stopWithin(0)) {
    if (live) {
      where.clear();
      switch (src_->next(t_.frameWait, where)) {
        case dupSource::got::frame:
          out_.report(where);
          break;
        case dupSource::got::idle:
          break;
        case dupSource::got::lost:
          live = false;
          delay = t_.retryFirst;
          nextTry = ::GetTickCount64() + delay;
          out_.report({});
          break;
      }
      continue;
    }
    if (::GetTickCount64() >= nextTry) {
      if (src_->recreate()) {
        live = true;
        continue;
      }
      delay = std::min(delay * 2, t_.retryMax);
      nextTry = ::GetTickCount64() + delay;
    }
    out_.report({});
    if (stopWithin(t_.tick)) break;
  }
}

}  // namespace yarvo
