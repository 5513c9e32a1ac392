// A viewer that vanishes mid-hold, against a real X server.
//
// gtest first: Xlib's macros (None, Bool, Status) break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on

#include "platform/input.h"
#include "rig.h"
#include "xvfb.h"

using namespace yarvo;
using namespace std::chrono_literals;

// The X server's own view: ShiftLeft's key in the keymap, button 1 in the
// pointer's mask.
TEST(HeldInputX11, ADroppedViewerLeavesNothingPressed) {
  test::Xvfb x("640x480x24");
  ASSERT_TRUE(x.ok());
  auto sink = newInput(x.display());
  ASSERT_TRUE(sink);
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(dpy);
  KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  ASSERT_NE(shift, 0);
  auto shiftDown = [&] {
    char keys[32];
    XQueryKeymap(dpy, keys);
    return (keys[shift / 8] >> (shift % 8)) & 1;
  };
  auto button1Down = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  };
  {
    test::hostRig rig("heldx11", sink.get());
    auto k = rig.admit();
    ASSERT_TRUE(k);
    rig.send(k, inputMsg{"kd", 0, 0, 0, 0, "ShiftLeft"});
    rig.send(k, inputMsg{"md", 0.5, 0.5, 0, 0, ""});
    ASSERT_TRUE(rig.waitFor([&] { return shiftDown() && button1Down(); }));
    rig.close(k);
    ASSERT_TRUE(rig.waitFor([&] { return !rig.h->current(); }));
    // The injector's requests reach the server on their own connection.
    EXPECT_TRUE(rig.waitFor([&] { return !shiftDown() && !button1Down(); }, 2s));
  }
  XCloseDisplay(dpy);
}
