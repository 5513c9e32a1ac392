// Remote input as real Windows input: the cursor placed with SetCursorPos,
// buttons, the wheel and keys through SendInput, one record per call.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/input.h"

namespace yarvo {
namespace {

// Our own flat copies of the INPUT record: the type first, then the fields
// of its KEYBDINPUT or MOUSEINPUT member.
struct keybdInput {
  std::uint32_t typ = 1;  // INPUT_KEYBOARD
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra = 0;
};
struct mouseInput {
  std::uint32_t typ = 0;  // INPUT_MOUSE
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouseData = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra = 0;
};

// The layout the copies stand for, checked against the system's own; each
// copy goes into a zeroed INPUT field by field, so no padding is guessed.
static_assert(offsetof(INPUT, ki) == offsetof(INPUT, mi));
static_assert(offsetof(KEYBDINPUT, wVk) == 0 && offsetof(KEYBDINPUT, wScan) == 2 && offsetof(KEYBDINPUT, dwFlags) == 4 &&
              offsetof(KEYBDINPUT, time) == 8 && offsetof(KEYBDINPUT, dwExtraInfo) == 16);
static_assert(offsetof(MOUSEINPUT, dx) == 0 && offsetof(MOUSEINPUT, mouseData) == 8 && offsetof(MOUSEINPUT, dwFlags) == 12 &&
              offsetof(MOUSEINPUT, time) == 16 && offsetof(MOUSEINPUT, dwExtraInfo) == 24);

void send(const keybdInput& k) {
  INPUT in{};
  in.type = k.typ;
  in.ki.wVk = k.vk;
  in.ki.wScan = k.scan;
  in.ki.dwFlags = k.flags;
  in.ki.time = k.time;
  in.ki.dwExtraInfo = k.extra;
  ::SendInput(1, &in, sizeof(INPUT));
}

void send(const mouseInput& m) {
  INPUT in{};
  in.type = m.typ;
  in.mi.dx = m.dx;
  in.mi.dy = m.dy;
  in.mi.mouseData = m.mouseData;
  in.mi.dwFlags = m.flags;
  in.mi.time = m.time;
  in.mi.dwExtraInfo = m.extra;
  ::SendInput(1, &in, sizeof(INPUT));
}

class win32Input : public InputSink {
 public:
  void moveTo(int x, int y) override { ::SetCursorPos(x, y); }

  void button(MouseButton b, bool down) override {
    // No position and no move flag: the press acts where SetCursorPos has
    // just put the cursor.
    mouseInput m;
    switch (b) {
      case MouseButton::left: m.flags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
      case MouseButton::middle: m.flags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
      case MouseButton::right: m.flags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
    }
    send(m);
  }

  void wheel(int amount) override {
    mouseInput m;
    m.mouseData = static_cast<std::uint32_t>(amount);  // signed, as the field carries it
    m.flags = MOUSEEVENTF_WHEEL;
    send(m);
  }

  std::uint16_t scanCode(std::uint16_t vk) override {
    return static_cast<std::uint16_t>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  }

  void key(std::uint16_t vk, std::uint16_t scan, bool extended, bool up) override {
    keybdInput k;
    k.vk = vk;
    k.scan = scan;
    k.flags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
    send(k);
  }
};

}  // namespace

std::unique_ptr<InputSink> newInput(const std::string&) { return std::make_unique<win32Input>(); }

}  // namespace yarvo
