// The one X error-handler registry: a connection that joined gets its own
// protocol errors and its lost server, and everything else reaches the
// handler that was there before ours.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/x11/xerrors.h"
#include "xvfb.h"

namespace yarvo {
namespace {

int handedOn = 0;
int countingHandler(Display*, XErrorEvent*) { return ++handedOn, 0; }
// In place before any connection joins, as a toolkit's handler would be.
const bool installed = (XSetErrorHandler(countingHandler), true);

// A request naming a window that does not exist: BadWindow, once synced.
void provoke(Display* d) {
  XMapWindow(d, 0x1fffffff);
  XSync(d, False);
}

TEST(XErrors, EachConnectionGetsItsOwnErrors) {
  ASSERT_TRUE(installed);
  test::Xvfb x("320x240x24");
  ASSERT_TRUE(x.ok());
  Display* a = XOpenDisplay(x.display().c_str());
  Display* b = XOpenDisplay(x.display().c_str());
  Display* c = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(a && b && c);
  int aCode = 0, aCount = 0, bCount = 0;
  joinXErrors(a, {[&](const XErrorEvent& e) { return aCode = e.error_code, ++aCount, true; }, {}});
  joinXErrors(b, {[&](const XErrorEvent&) { return ++bCount, false; }, {}});

  struct step {
    const char* what;
    Display* d;
    int a, b, on;  // counts after the step
  } steps[] = {
      {"handled by its connection", a, 1, 0, 0},
      {"declined, so handed on", b, 1, 1, 1},
      {"never joined", c, 1, 1, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    provoke(s.d);
    EXPECT_EQ(aCount, s.a);
    EXPECT_EQ(bCount, s.b);
    EXPECT_EQ(handedOn, s.on);
  }
  EXPECT_EQ(aCode, BadWindow);

  leaveXErrors(a);
  provoke(a);
  EXPECT_EQ(aCount, 1) << "a connection that left is told nothing";
  EXPECT_EQ(handedOn, 3);
  XCloseDisplay(a);
  closeXDisplay(b);
  XCloseDisplay(c);
}

// A toolkit that opens its display after ours (GTK does) replaces the
// process-wide handler; ours must come back in front and still hand the
// toolkit its own errors.
int toolkitSaw = 0;
int toolkitHandler(Display*, XErrorEvent*) { return ++toolkitSaw, 0; }

TEST(XErrors, BackInFrontOfALaterToolkit) {
  test::Xvfb x("320x240x24");
  ASSERT_TRUE(x.ok());
  Display* ours = XOpenDisplay(x.display().c_str());
  Display* theirs = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(ours && theirs);
  int oursSaw = 0;
  joinXErrors(ours, {[&](const XErrorEvent&) { return ++oursSaw, true; }, {}});
  XSetErrorHandler(toolkitHandler);
  xErrorsToFront();
  xErrorsToFront();  // twice must not make ours its own predecessor
  provoke(ours);
  provoke(theirs);
  EXPECT_EQ(oursSaw, 1);
  EXPECT_EQ(toolkitSaw, 1);
  closeXDisplay(ours);
  XCloseDisplay(theirs);
}

TEST(XErrors, ALostServerIsToldOnceAndEndsNothing) {
  auto x = std::make_unique<test::Xvfb>("320x240x24");
  ASSERT_TRUE(x->ok());
  Display* d = XOpenDisplay(x->display().c_str());
  ASSERT_TRUE(d);
  int lost = 0;
  joinXErrors(d, {{}, [&] { ++lost; }});
  x.reset();
  XSync(d, False);
  EXPECT_EQ(lost, 1);
  closeXDisplay(d);
  EXPECT_EQ(lost, 1);
}

}  // namespace
}  // namespace yarvo
