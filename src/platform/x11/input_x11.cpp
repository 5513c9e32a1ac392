// The X11 injector: XTest input on the injector's own display connection.
//
// Keys go by physical position: a virtual key names the key where it sits on
// a US keyboard, we find that key's X keycode through the server's XKB key
// names (evdev naming), and the server's own layout decides what it types.
// Only when the server has no XKB names do we fall back to the keysym, which
// follows the layout instead.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/input.h"
#include "platform/x11/xerrors.h"

namespace yarvo {
namespace {

struct KeyPlace {
  std::uint16_t vk;
  const char* xkbName;
  KeySym keysym;
};

// Virtual keys beside their XKB key names on a pc105 evdev keyboard.
constexpr KeyPlace kFixedPlaces[] = {
    {0x08, "BKSP", XK_BackSpace},   {0x09, "TAB", XK_Tab},          {0x0D, "RTRN", XK_Return},
    {0x10, "LFSH", XK_Shift_L},     {0x11, "LCTL", XK_Control_L},   {0x12, "LALT", XK_Alt_L},
    {0x13, "PAUS", XK_Pause},       {0x14, "CAPS", XK_Caps_Lock},   {0x1B, "ESC", XK_Escape},
    {0x20, "SPCE", XK_space},       {0x21, "PGUP", XK_Prior},       {0x22, "PGDN", XK_Next},
    {0x23, "END", XK_End},          {0x24, "HOME", XK_Home},        {0x25, "LEFT", XK_Left},
    {0x26, "UP", XK_Up},            {0x27, "RGHT", XK_Right},       {0x28, "DOWN", XK_Down},
    {0x2C, "PRSC", XK_Print},       {0x2D, "INS", XK_Insert},       {0x2E, "DELE", XK_Delete},
    {0x5B, "LWIN", XK_Super_L},     {0x5C, "RWIN", XK_Super_R},     {0x5D, "COMP", XK_Menu},
    {0x6A, "KPMU", XK_KP_Multiply}, {0x6B, "KPAD", XK_KP_Add},      {0x6D, "KPSU", XK_KP_Subtract},
    {0x6E, "KPDL", XK_KP_Decimal},  {0x6F, "KPDV", XK_KP_Divide},   {0x90, "NMLK", XK_Num_Lock},
    {0x91, "SCLK", XK_Scroll_Lock}, {0xA0, "LFSH", XK_Shift_L},     {0xA1, "RTSH", XK_Shift_R},
    {0xA2, "LCTL", XK_Control_L},   {0xA3, "RCTL", XK_Control_R},   {0xA4, "LALT", XK_Alt_L},
    {0xA5, "RALT", XK_Alt_R},       {0xBA, "AC10", XK_semicolon},   {0xBB, "AE12", XK_equal},
    {0xBC, "AB08", XK_comma},       {0xBD, "AE11", XK_minus},       {0xBE, "AB09", XK_period},
    {0xBF, "AB10", XK_slash},       {0xC0, "TLDE", XK_grave},       {0xDB, "AD11", XK_bracketleft},
    {0xDC, "BKSL", XK_backslash},   {0xDD, "AD12", XK_bracketright}, {0xDE, "AC11", XK_apostrophe},
    {0xE2, "LSGT", XK_less},
};

// Letter keys A to Z by their place on the US layout.
constexpr const char* kLetterNames[26] = {"AC01", "AB05", "AB03", "AC03", "AD03", "AC04", "AC05", "AC06", "AD08",
                                          "AC07", "AC08", "AC09", "AB07", "AB06", "AD09", "AD10", "AD01", "AD04",
                                          "AC02", "AD05", "AD07", "AB04", "AD02", "AB02", "AD06", "AB01"};

// More clicks than this in one event are a broken or hostile peer, not a
// flick of the wheel; the excess is dropped rather than replayed for minutes.
constexpr long long kMaxWheelClicks = 100;
constexpr int kWheelNotch = 120;

class X11Input : public InputSink {
 public:
  explicit X11Input(Display* dpy) : dpy_(dpy) {
    // A vanished server must cost us input, not the whole process. Protocol
    // errors go on to the previous handler, as they always did here.
    joinXErrors(dpy_, {{}, [this] { dead_ = true; }});
    XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
    buildKeycodes();
  }
  ~X11Input() override { closeXDisplay(dpy_); }
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  void moveTo(int x, int y) override {
    std::lock_guard lk(mu_);
    if (dead_) return;
    // The request carries 16-bit coordinates; pin rather than let them wrap
    // to the other side of the desktop. The server keeps the pointer on screen.
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), clamp16(x), clamp16(y), CurrentTime);
    flushLocked();
  }

  void button(MouseButton b, bool down) override {
    std::lock_guard lk(mu_);
    if (dead_) return;
    unsigned n = b == MouseButton::left ? 1 : b == MouseButton::middle ? 2 : 3;
    XTestFakeButtonEvent(dpy_, n, down ? True : False, CurrentTime);
    flushLocked();
  }

  void wheel(int amount) override {
    std::lock_guard lk(mu_);
    if (dead_ || amount == 0) return;
    // Parts of a notch add up across events, but only in one direction: a
    // turn back starts afresh instead of eating the leftover.
    if ((wheelCarry_ > 0 && amount < 0) || (wheelCarry_ < 0 && amount > 0)) wheelCarry_ = 0;
    long long total = wheelCarry_ + amount;
    long long clicks = total / kWheelNotch;
    wheelCarry_ = total % kWheelNotch;
    unsigned btn = clicks > 0 ? 4 : 5;
    clicks = std::min(clicks < 0 ? -clicks : clicks, kMaxWheelClicks);
    for (long long i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(dpy_, btn, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, btn, False, CurrentTime);
    }
    if (clicks > 0) flushLocked();
  }

  // On X11 a key's hardware code is its evdev code, the X keycode less 8.
  std::uint16_t scanCode(std::uint16_t vk) override {
    std::lock_guard lk(mu_);
    unsigned kc = vk < keycodes_.size() ? keycodes_[vk] : 0;
    return kc >= 8 ? static_cast<std::uint16_t>(kc - 8) : 0;
  }

  void key(std::uint16_t vk, std::uint16_t, bool, bool up) override {
    std::lock_guard lk(mu_);
    if (dead_ || vk >= keycodes_.size()) return;
    unsigned kc = keycodes_[vk];
    if (kc == 0) return;
    // One request per call: a press is either queued whole or not at all, so
    // a failed call never leaves a key of ours down.
    XTestFakeKeyEvent(dpy_, kc, up ? False : True, CurrentTime);
    flushLocked();
  }

 private:
  static int clamp16(int v) { return std::clamp(v, -32768, 32767); }

  void flushLocked() {
    XFlush(dpy_);
    // Nothing is selected, but the server still sends mapping notices to
    // every client; read them off so they do not pile up.
    while (!dead_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
  }

  void buildKeycodes() {
    std::map<std::string, unsigned> byName = xkbKeyNames();
    auto place = [&](std::uint16_t vk, const char* name, KeySym sym) {
      unsigned kc = 0;
      if (auto it = byName.find(name); it != byName.end()) kc = it->second;
      if (kc == 0) kc = XKeysymToKeycode(dpy_, sym);
      if (kc < static_cast<unsigned>(minKeycode_) || kc > static_cast<unsigned>(maxKeycode_)) kc = 0;
      keycodes_[vk] = kc;
    };
    for (const auto& p : kFixedPlaces) place(p.vk, p.xkbName, p.keysym);
    for (int i = 0; i < 26; ++i) place(static_cast<std::uint16_t>('A' + i), kLetterNames[i], XK_a + i);
    for (int i = 0; i < 10; ++i) {
      // Digit keys run 1..9 then 0 along the top row.
      std::string row = i == 0 ? "AE10" : "AE0" + std::to_string(i);
      place(static_cast<std::uint16_t>('0' + i), row.c_str(), XK_0 + i);
      place(static_cast<std::uint16_t>(0x60 + i), ("KP" + std::to_string(i)).c_str(), XK_KP_0 + i);
    }
    for (int i = 0; i < 12; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "FK%02d", i + 1);
      place(static_cast<std::uint16_t>(0x70 + i), name, XK_F1 + i);
    }
  }

  // The server's key names, aliases included, to keycodes. Empty when the
  // server has no XKB.
  std::map<std::string, unsigned> xkbKeyNames() {
    std::map<std::string, unsigned> out;
    int op, ev, err, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy_, &op, &ev, &err, &major, &minor)) return out;
    XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
    if (!xkb) return out;
    if (XkbGetNames(dpy_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      auto name = [](const char* n) { return std::string(n, strnlen(n, XkbKeyNameLength)); };
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        std::string n = name(xkb->names->keys[kc].name);
        if (!n.empty()) out.emplace(n, static_cast<unsigned>(kc));
      }
      for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i) {
        auto real = out.find(name(xkb->names->key_aliases[i].real));
        if (real != out.end()) out.emplace(name(xkb->names->key_aliases[i].alias), real->second);
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return out;
  }

  std::mutex mu_;
  Display* dpy_;
  bool dead_ = false;  // set from inside Xlib calls made under mu_
  int minKeycode_ = 8, maxKeycode_ = 255;
  long long wheelCarry_ = 0;
  std::array<unsigned, 256> keycodes_{};
};

}  // namespace

std::unique_ptr<InputSink> newInput(const std::string& display) {
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return nullptr;
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::make_unique<X11Input>(dpy);
}

}  // namespace yarvo
