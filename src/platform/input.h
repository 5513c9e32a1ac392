#pragma once
// The input seam: where remote mouse and keyboard events become local input.
//
// Contract:
// - A session's input worker thread (src/input/worker.h) calls a sink, one
//   event at a time and in arrival order, so a display server that stalls
//   never holds up the session's reader. A sink is never called from two
//   threads at once by its owner, but implementations still guard their own
//   state, because the owner may change thread between events.
// - Calls do not report failure: input that the system refuses is lost, as a
//   dropped packet would be. A sink never blocks for long; it hands the
//   event to the system and returns.
// - Positions are virtual-desktop pixels: the coordinate space in which the
//   capture side publishes display bounds, which may be negative where a
//   monitor sits left of or above the primary one.
// - Keys are named by Windows virtual-key code, hardware scan code and the
//   extended-key flag. Backends that are not Windows translate the virtual
//   key to a physical key position of their own; the scan code is what the
//   same sink's scanCode() returned.
// - Keys and buttons still held when the owner stops calling are the owner's
//   business (the session lets go of them through heldInput); a sink does not
//   release them on destruction.
#include <cstdint>
#include <memory>
#include <string>

namespace yarvo {

enum class MouseButton { left, middle, right };

class InputSink {
 public:
  virtual ~InputSink() = default;

  // Puts the cursor at (x, y); the system keeps it on the desktop.
  virtual void moveTo(int x, int y) = 0;
  // Presses or releases a button where the cursor is now.
  virtual void button(MouseButton b, bool down) = 0;
  // Turns the wheel by amount in 120-per-notch units, positive away from the
  // user. Amounts that are not whole notches are allowed.
  virtual void wheel(int amount) = 0;
  // The hardware scan code this system gives the virtual key, 0 if none.
  virtual std::uint16_t scanCode(std::uint16_t vk) = 0;
  // Presses (up = false) or releases (up = true) one key.
  virtual void key(std::uint16_t vk, std::uint16_t scan, bool extended, bool up) = 0;
};

// This build's injector: on X11 XTest on its own connection to `display`
// ("" means $DISPLAY), on Windows SendInput (display is ignored). Null when
// the display cannot be opened or lacks XTest.
std::unique_ptr<InputSink> newInput(const std::string& display = "");

}  // namespace yarvo
