/*
 * Forwards input to the wrapped sink and keeps one bit per key and button, which releaseAll turns
 * into releases.
 */
#include "input/held.h"

#include "input/apply.h"

namespace yarvo {

void heldInput::button(MouseButton b, bool down) {
  out_.button(b, down);
  buttons_[index(b)] = down;
}

void heldInput::key(std::uint16_t vk, std::uint16_t scan, bool extended, bool up) {
  if (vk >= keys_.size()) return;
  out_.key(vk, scan, extended, up);
  keys_[vk] = !up;
}

void heldInput::releaseAll() {
  for (std::size_t vk = 0; vk < keys_.size(); ++vk)
    if (keys_[vk]) sendKey(out_, static_cast<std::uint16_t>(vk), true);
  for (auto b : {MouseButton::left, MouseButton::middle, MouseButton::right})
    if (buttons_[index(b)]) out_.button(b, false);
  // The releases above bypass key() and button(), so the bits must be cleared here.
  keys_.reset();
  buttons_.reset();
}

}  // namespace yarvo
