#pragma once
// heldInput: an input sink in front of another that remembers which keys
// and mouse buttons it has pressed and not yet released, so whoever feeds a
// remote user's input can let go of all of them when that user vanishes.
// A viewer whose network drops between a key-down and its key-up would
// otherwise leave the key pressed on this PC for good.
//
// Not thread-safe: one task or thread owns it, as it owns the events it
// feeds through it.
#include <bitset>
#include <cstdint>

#include "platform/input.h"

namespace yarvo {

class heldInput : public InputSink {
 public:
  explicit heldInput(InputSink& out) : out_(out) {}

  void moveTo(int x, int y) override { out_.moveTo(x, y); }
  void button(MouseButton b, bool down) override;
  void wheel(int amount) override { out_.wheel(amount); }
  std::uint16_t scanCode(std::uint16_t vk) override { return out_.scanCode(vk); }
  void key(std::uint16_t vk, std::uint16_t scan, bool extended, bool up) override;

  bool anyHeld() const { return keys_.any() || buttons_.any(); }
  bool keyHeld(std::uint16_t vk) const { return vk < keys_.size() && keys_[vk]; }
  bool buttonHeld(MouseButton b) const { return buttons_[index(b)]; }

  // Lets go of every key and button still down (keys first, so a held
  // modifier cannot turn the button's release into a modified click), and
  // forgets them. Nothing is sent when nothing is held.
  void releaseAll();

 private:
  static std::size_t index(MouseButton b) { return static_cast<std::size_t>(b); }

  InputSink& out_;
  // Virtual-key codes are 16 bits wide but every key the table knows is
  // below 256; a press above that is dropped rather than left untracked.
  std::bitset<256> keys_;
  std::bitset<3> buttons_;
};

}  // namespace yarvo
