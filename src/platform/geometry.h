#pragma once
// Rectangles in virtual-desktop pixels: min corner inclusive, max corner exclusive.

namespace yarvo {

struct Rect {
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  int width() const { return maxX - minX; }
  int height() const { return maxY - minY; }
  bool empty() const { return width() <= 0 || height() <= 0; }
  bool operator==(const Rect&) const = default;
};

}  // namespace yarvo
