#include "input/apply.h"

#include <cmath>
#include <limits>
#include <optional>

#include "input/keys.h"

namespace yarvo {
namespace {

struct Point {
  int x, y;
};

// Fractions of the display become pixels, truncated toward zero. A peer can
// send any number, so values past the int range are pinned to it (the system
// keeps the cursor on the desktop anyway) and non-numbers give no position.
std::optional<int> mapAxis(int lo, int hi, double f) {
  double v = static_cast<double>(lo) + std::trunc((static_cast<double>(hi) - lo) * f);
  if (std::isnan(v)) return std::nullopt;
  constexpr double kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  if (v < kMin) return std::numeric_limits<int>::min();
  if (v > kMax) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

std::optional<Point> mapPosition(const Rect& r, double x, double y) {
  auto px = mapAxis(r.minX, r.maxX, x);
  auto py = mapAxis(r.minY, r.maxY, y);
  if (!px || !py) return std::nullopt;
  return Point{*px, *py};
}

std::optional<MouseButton> buttonOf(int b) {
  switch (b) {
    case 0:
      return MouseButton::left;
    case 1:
      return MouseButton::middle;
    case 2:
      return MouseButton::right;
    default:
      return std::nullopt;
  }
}

}  // namespace

void applyInput(InputSink& sink, std::string_view t, double x, double y, int b, int d, std::string_view code,
                const Rect& bounds) {
  if (t.size() != 2) return;
  if (t == "mm" || t == "md" || t == "mu") {
    auto p = mapPosition(bounds, x, y);
    if (!p) return;
    sink.moveTo(p->x, p->y);
    if (t == "mm") return;
    if (auto btn = buttonOf(b)) sink.button(*btn, t == "md");
  } else if (t == "wh") {
    sink.wheel(d);
  } else if (t == "kd" || t == "ku") {
    if (auto vk = lookupKey(code)) sendKey(sink, *vk, t == "ku");
  }
}

void sendKey(InputSink& sink, std::uint16_t vk, bool up) {
  std::uint16_t scan = sink.scanCode(vk);
  sink.key(vk, scan, isExtendedKey(vk), up);
}

}  // namespace yarvo
