#pragma once
// Where the captured display changed since a grab last looked, as marked
// tiles of the capturer's grid. The screen's change signal marks them on a
// thread of the backend; the grab takes them on the blocking pool. Its own
// lock guards the marks and is never held while calling anything else.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/geometry.h"
#include "platform/screen.h"

namespace yarvo {

class damageTiles : public ScreenWatcher {
 public:
  // A grid for the display at `bounds`, with nothing marked.
  void setGrid(const Rect& bounds, int cols, int rows);
  // Set only while not watching: it is read without the lock by reports.
  void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // From the backend: marks every tile the rectangles touch (all of them for
  // an empty list) and, when one of them is on this display, calls the wake.
  void screenChanged(std::span<const Rect> where) override;

  // Moves the marks into `out` (cols x rows flags) and clears them; false
  // when nothing was marked.
  bool take(std::vector<std::uint8_t>& out);
  // Puts every tile back, for a grab that failed after taking the marks.
  void markAll();
  bool pending() const;

 private:
  mutable std::mutex mu_;
  Rect bounds_;
  int cols_ = 0, rows_ = 0;
  std::vector<std::uint8_t> marks_;
  bool any_ = false;
  std::function<void()> wake_;
};

}  // namespace yarvo
