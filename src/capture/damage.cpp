#include "capture/damage.h"

#include <algorithm>

#include "capture/tiles.h"

namespace yarvo {

void damageTiles::setGrid(const Rect& bounds, int cols, int rows) {
  std::lock_guard lk(mu_);
  bounds_ = bounds;
  cols_ = cols;
  rows_ = rows;
  marks_.assign(static_cast<std::size_t>(cols) * rows, 0);
  any_ = false;
}

void damageTiles::screenChanged(std::span<const Rect> where) {
  bool hit = false;
  {
    std::lock_guard lk(mu_);
    if (marks_.empty()) return;
    if (where.empty()) {
      std::fill(marks_.begin(), marks_.end(), 1);
      hit = true;
    }
    for (const Rect& r : where) {
      // Display-relative and clipped: another monitor's changes are not ours.
      const int x0 = std::max(r.minX, bounds_.minX) - bounds_.minX;
      const int y0 = std::max(r.minY, bounds_.minY) - bounds_.minY;
      const int x1 = std::min(r.maxX, bounds_.maxX) - bounds_.minX;
      const int y1 = std::min(r.maxY, bounds_.maxY) - bounds_.minY;
      if (x0 >= x1 || y0 >= y1) continue;
      const int tx1 = std::min(tileCount(x1), cols_), ty1 = std::min(tileCount(y1), rows_);
      for (int ty = y0 / tileSize; ty < ty1; ++ty)
        std::fill_n(marks_.begin() + static_cast<std::ptrdiff_t>(ty) * cols_ + x0 / tileSize, tx1 - x0 / tileSize, 1);
      hit = true;
    }
    any_ = any_ || hit;
  }
  if (hit && wake_) wake_();
}

bool damageTiles::take(std::vector<std::uint8_t>& out) {
  std::lock_guard lk(mu_);
  out.assign(marks_.size(), 0);
  if (!any_) return false;
  out.swap(marks_);
  any_ = false;
  return true;
}

void damageTiles::markAll() {
  std::lock_guard lk(mu_);
  std::fill(marks_.begin(), marks_.end(), 1);
  any_ = !marks_.empty();
}

bool damageTiles::pending() const {
  std::lock_guard lk(mu_);
  return any_;
}

}  // namespace yarvo
