#include "overlay/wg/replay.h"

namespace yarvo::overlay {

bool ReplayWindow::check(std::uint64_t counter) const {
  if (!any_ || counter > greatest_) return true;
  if (greatest_ - counter >= kSize) return false;
  std::uint64_t word = (counter / 64) % kWords;
  return !(bits_[word] & (std::uint64_t(1) << (counter % 64)));
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!check(counter)) return false;
  std::uint64_t index = counter / 64;
  if (!any_ || counter > greatest_) {
    std::uint64_t top = any_ ? greatest_ / 64 : 0;
    if (!any_) {
      bits_.fill(0);
    } else {
      std::uint64_t diff = index - top;
      if (diff >= kWords) diff = kWords;
      for (std::uint64_t i = 1; i <= diff; i++) bits_[(top + i) % kWords] = 0;
    }
    greatest_ = counter;
    any_ = true;
  }
  bits_[index % kWords] |= std::uint64_t(1) << (counter % 64);
  return true;
}

void ReplayWindow::reset() {
  bits_.fill(0);
  greatest_ = 0;
  any_ = false;
}

}  // namespace yarvo::overlay
