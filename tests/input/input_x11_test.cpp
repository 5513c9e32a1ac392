// gtest first: Xlib's macros (None, Bool, Status) break its headers.
#include <gtest/gtest.h>
#include <unistd.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// clang-format on
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/apply.h"
#include "platform/input.h"
#include "testutil.h"
#include "xvfb.h"

namespace yarvo {
namespace {

// Two side-by-side monitors on one 3840x1080 screen, as RandR reports them.
class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) SKIP_OR_FAIL_ON_CI("Xvfb did not start");
    ASSERT_EQ(xvfb_.sh("xrandr --setmonitor L 1920/508x1080/286+0+0 none"), 0);
    ASSERT_EQ(xvfb_.sh("xrandr --setmonitor R 1920/508x1080/286+1920+0 none"), 0);
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    sink_ = newInput(xvfb_.display());
    ASSERT_NE(sink_, nullptr);
  }
  void TearDown() override {
    sink_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }

  std::optional<Rect> monitorAt(int x) {
    int n = 0;
    // Monitors are told apart by left edge and width, not by name. The Rect's maximum is one past
    // the last pixel, so the right one is 1920,0 to 3840,1080.
    XRRMonitorInfo* mons = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
    std::optional<Rect> out;
    for (int i = 0; i < n; ++i)
      if (mons[i].x == x && mons[i].width == 1920)
        out = Rect{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height};
    XRRFreeMonitors(mons);
    return out;
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // The injector has its own connection, so its requests reach the server
  // in no fixed order against ours: wait briefly for the pointer to arrive.
  std::pair<int, int> pointerAt(std::pair<int, int> want) {
    auto p = pointer();
    // Polls for about one second at most, then returns the last position seen, so a failed
    // comparison shows where the pointer really was.
    for (int i = 0; i < 200 && p != want; ++i) {
      usleep(5000);
      p = pointer();
    }
    return p;
  }

  // A focused window at the top-left of the desktop that takes keys and buttons.
  Window openWindow() {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 400, 300, 0, 0, 0);
    // StructureNotifyMask has to be selected before mapping, or the wait below would never see
    // MapNotify.
    XSelectInput(dpy_, w, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, w);
    XEvent ev;
    // Setting focus on a window that is not yet viewable is a BadMatch error in X, so the map must
    // be complete first.
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    // Makes the server process the focus change before the injector's separate connection sends
    // keys.
    XSync(dpy_, False);
    return w;
  }

  // Events that arrive until the server has been quiet for a moment.
  std::vector<XEvent> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<XEvent> out;
    for (;;) {
      // Xlib's own queue is emptied before polling, because events it has already read no longer
      // make the socket readable. The quiet time starts afresh after each batch.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        out.push_back(ev);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      if (XPending(dpy_) == 0) return out;
    }
  }

  // What the key presses type, read with lookup's keyboard map (default: the
  // one this client loaded at connect).
  std::string typed(const std::vector<XEvent>& evs, Display* lookup = nullptr) {
    std::string s;
    // Works on a copy, as XLookupString takes a mutable event and the display may be swapped.
    for (auto ev : evs) {
      if (ev.type != KeyPress) continue;
      if (lookup) ev.xkey.display = lookup;
      KeySym sym;
      char buf[8];
      int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      // XLookupString does not terminate buf, so its returned length is used. A Shift press yields
      // no bytes and adds nothing.
      s.append(buf, n > 0 ? n : 0);
    }
    return s;
  }

  void keys(std::initializer_list<std::pair<const char*, const char*>> evs, InputSink* sink = nullptr) {
    for (auto [t, code] : evs) applyInput(sink ? *sink : *sink_, t, 0, 0, 0, 0, code, {});
  }

  // Declared first so that the server outlives sink_ if the members are destroyed without a reset.
  test::Xvfb xvfb_{"3840x1080x24"};
  Display* dpy_ = nullptr;
  std::unique_ptr<InputSink> sink_;
};

TEST_F(X11InputTest, PointerLandsOnTheChosenMonitor) {
  auto right = monitorAt(1920), left = monitorAt(0);
  ASSERT_TRUE(right && left);
  applyInput(*sink_, "mm", 0.5, 0.5, 0, 0, "", *right);
  EXPECT_EQ(pointerAt({2880, 540}), std::make_pair(2880, 540));
  applyInput(*sink_, "mm", 0, 0, 0, 0, "", *right);
  EXPECT_EQ(pointerAt({1920, 0}), std::make_pair(1920, 0));
  applyInput(*sink_, "mm", 0.25, 0.75, 0, 0, "", *left);
  EXPECT_EQ(pointerAt({480, 810}), std::make_pair(480, 810));
}

TEST_F(X11InputTest, KeysTypeByPositionWithModifiers) {
  openWindow();
  keys({{"kd", "KeyA"}, {"ku", "KeyA"}, {"kd", "ShiftLeft"}, {"kd", "KeyA"}, {"ku", "KeyA"}, {"ku", "ShiftLeft"},
        {"kd", "Digit1"}, {"ku", "Digit1"}, {"kd", "Slash"}, {"ku", "Slash"}, {"kd", "NumpadAdd"}, {"ku", "NumpadAdd"}});
  auto evs = drain();
  EXPECT_EQ(typed(evs), "aA1/+");
  int released = 0;
  for (auto& ev : evs) released += ev.type == KeyRelease;
  EXPECT_EQ(released, 6);

  // Under a French layout the same physical key types a q: position, not
  // letter, also for an injector that first met the server in French.
  ASSERT_EQ(xvfb_.sh("setxkbmap -layout fr"), 0);
  Display* fresh = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(fresh, nullptr);
  keys({{"kd", "KeyA"}, {"ku", "KeyA"}});
  EXPECT_EQ(typed(drain(), fresh), "q");
  auto fr = newInput(xvfb_.display());
  ASSERT_NE(fr, nullptr);
  keys({{"kd", "KeyA"}, {"ku", "KeyA"}, {"kd", "KeyQ"}, {"ku", "KeyQ"}}, fr.get());
  EXPECT_EQ(typed(drain(), fresh), "qa");
  XCloseDisplay(fresh);
}

// One notch is 120 and gives one click, button 4 for positive amounts and 5 for negative. A change
// of direction discards the remainder: 60, -60, -60 drops the first 60 and reaches -120, one click
// of button 5, where a plain sum of -60 would give none.
TEST_F(X11InputTest, WheelClicksPerNotchAndCarriesTheRest) {
  openWindow();
  // Puts the pointer at 100,100, inside the 400x300 window, so that the window receives the
  // wheel's button events.
  applyInput(*sink_, "mm", 100.0 / 1920, 100.0 / 1080, 0, 0, "", {0, 0, 1920, 1080});
  drain(std::chrono::milliseconds(100));
  auto presses = [&](std::initializer_list<int> amounts) {
    for (int d : amounts) applyInput(*sink_, "wh", 0.9, 0.9, 0, d, "", {0, 0, 1920, 1080});
    std::vector<unsigned> out;
    for (auto& ev : drain())
      if (ev.type == ButtonPress) out.push_back(ev.xbutton.button);
    return out;
  };
  EXPECT_EQ(presses({-120}), std::vector<unsigned>{5});
  EXPECT_EQ(pointer(), std::make_pair(100, 100));
  // The two 60s join into one click and 240 adds two more.
  EXPECT_EQ(presses({60, 60, 240}), (std::vector<unsigned>{4, 4, 4}));
  // A half notch back does not spend a half notch forward.
  EXPECT_EQ(presses({60, -60, -60}), std::vector<unsigned>{5});
  // Without a cap this amount would be 8947848 clicks; one event yields at most 100.
  EXPECT_EQ(presses({1 << 30}).size(), 100u);
}

TEST_F(X11InputTest, ButtonsClickWhereTheCursorWent) {
  openWindow();
  // 0.1 of 1920 is 192 and 0.2 of 1080 is 216. The window sits at the desktop's origin, so its
  // event coordinates equal the desktop's. Button 2 is X button 3, and button 0 is X button 1.
  applyInput(*sink_, "md", 0.1, 0.2, 2, 0, "", {0, 0, 1920, 1080});
  applyInput(*sink_, "mu", 0.1, 0.2, 2, 0, "", {0, 0, 1920, 1080});
  applyInput(*sink_, "md", 0.1, 0.2, 0, 0, "", {0, 0, 1920, 1080});
  applyInput(*sink_, "mu", 0.1, 0.2, 0, 0, "", {0, 0, 1920, 1080});
  std::vector<std::tuple<int, unsigned, int, int>> got;
  for (auto& ev : drain())
    if (ev.type == ButtonPress || ev.type == ButtonRelease)
      got.emplace_back(ev.type, ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
  using T = std::tuple<int, unsigned, int, int>;
  EXPECT_EQ(got, (std::vector<T>{T{ButtonPress, 3, 192, 216}, T{ButtonRelease, 3, 192, 216},
                                 T{ButtonPress, 1, 192, 216}, T{ButtonRelease, 1, 192, 216}}));
}

TEST(X11Input, SurvivesTheServerGoingAway) {
  std::unique_ptr<InputSink> sink;
  {
    test::Xvfb x;
    if (!x.ok()) SKIP_OR_FAIL_ON_CI("Xvfb did not start");
    sink = newInput(x.display());
    ASSERT_NE(sink, nullptr);
  }
  applyInput(*sink, "mm", 0.5, 0.5, 0, 0, "", {0, 0, 100, 100});
  applyInput(*sink, "kd", 0, 0, 0, 0, "KeyA", {});
  applyInput(*sink, "wh", 0, 0, 0, 240, "", {});
  SUCCEED();
  EXPECT_EQ(newInput(":987654"), nullptr);
}

}  // namespace
}  // namespace yarvo
