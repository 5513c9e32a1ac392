#include <gtest/gtest.h>

#include "capture/capturer.h"
#include "platform/screen.h"
#include "records.h"
#include "xvfb.h"

// Last: Xlib's macros (None, Bool, Status) collide with gtest's names.
#include <X11/Xlib.h>

namespace yarvo {
namespace {

using test::Header;

// A plain coloured window of our own, so the test knows exactly which
// pixels of the desktop it owns.
class Swatch {
 public:
  Swatch(const std::string& display, int x, int y, int w, int h, unsigned long rgb) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;  // TrueColor 24-bit: the pixel value is 0xRRGGBB
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~Swatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  void recolour(unsigned long rgb) {
    XSetWindowBackground(dpy_, win_, rgb);
    XClearWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

TEST(X11Screen, MonitorsAreDisplaysAndRecordsLandInPlace) {
  test::Xvfb x("1920x1080x24");
  ASSERT_TRUE(x.ok());
  auto screen = newX11Screen(x.display());
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->displayCount(), 1);
  EXPECT_EQ(screen->displayBounds(0), (Rect{0, 0, 1920, 1080}));

  ASSERT_EQ(x.sh("xrandr --setmonitor left 960/254x1080/286+0+0 screen >/dev/null"), 0);
  ASSERT_EQ(x.sh("xrandr --setmonitor right 960/254x1080/286+960+0 none >/dev/null"), 0);
  ASSERT_EQ(screen->displayCount(), 2);
  EXPECT_EQ(screen->displayBounds(0), (Rect{0, 0, 960, 1080}));
  EXPECT_EQ(screen->displayBounds(1), (Rect{960, 0, 1920, 1080}));
  EXPECT_TRUE(screen->displayBounds(2).empty());

  Swatch sw(x.display(), 960 + 200, 300, 100, 80, 0xd02020);
  ASSERT_TRUE(sw.ok());
  auto c = newCapturer(*screen, 0);
  c->display = 1;
  c->reset();
  auto full = c->grab(true);
  ASSERT_FALSE(full.err) << full.err.message();
  ASSERT_EQ(test::recordHeaders(full.value), (std::vector<Header>{{0, 0, 960, 1080}}));
  auto d = test::decodeRecord(full.value[0]);
  ASSERT_TRUE(d.ok);
  for (auto [px, py] : {std::pair{205, 305}, {250, 340}, {294, 374}})
    EXPECT_LE(test::colourDistance(d.at(px, py), 0xd02020), 24) << px << "," << py;
  for (auto [px, py] : {std::pair{190, 340}, {250, 290}, {310, 340}, {250, 390}})
    EXPECT_GT(test::colourDistance(d.at(px, py), 0xd02020), 60) << px << "," << py;

  EXPECT_TRUE(c->grab(false).value.empty());
  sw.recolour(0x20c020);
  auto part = c->grab(false);
  ASSERT_FALSE(part.err) << part.err.message();
  EXPECT_EQ(test::recordHeaders(part.value), (std::vector<Header>{{192, 256, 128, 128}}));
  d = test::decodeRecord(part.value[0]);
  ASSERT_TRUE(d.ok);
  EXPECT_LE(test::colourDistance(d.at(250 - 192, 340 - 256), 0x20c020), 24);

  // Bounds are read again on every grab: a monitor taken away moves the
  // stream back to display 0, whole.
  ASSERT_EQ(x.sh("xrandr --delmonitor right"), 0);
  auto after = c->grab(false);
  ASSERT_FALSE(after.err) << after.err.message();
  EXPECT_EQ(c->display, 0);
  EXPECT_EQ(test::recordHeaders(after.value), (std::vector<Header>{{0, 0, 960, 1080}}));
}

TEST(X11Screen, BadRequestsAreErrorsNotCrashes) {
  test::Xvfb x("640x480x24");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(newX11Screen(":999999"), nullptr);
  auto screen = newX11Screen(x.display());
  ASSERT_TRUE(screen);
  CapturedImage img;
  for (Rect r : {Rect{600, 0, 700, 100}, Rect{0, 0, 0, 10}, Rect{-5, 0, 10, 10}})
    EXPECT_TRUE(screen->capture(r, img)) << r.minX << "," << r.maxX;
  ASSERT_FALSE(screen->capture(Rect{0, 0, 640, 480}, img));
  EXPECT_EQ(img.width, 640);
  EXPECT_EQ(img.height, 480);
  EXPECT_GE(img.stride, 640 * 4);
  EXPECT_EQ(img.format, PixelFormat::bgrx);
}

TEST(X11Screen, LostServerIsAnErrorNotAnExit) {
  auto x = std::make_unique<test::Xvfb>("640x480x24");
  ASSERT_TRUE(x->ok());
  auto screen = newX11Screen(x->display());
  ASSERT_TRUE(screen);
  auto c = newCapturer(*screen, 0);
  ASSERT_FALSE(c->grab(true).err);
  x.reset();
  auto res = c->grab(false);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(screen->displayCount(), 0);
  CapturedImage img;
  EXPECT_EQ(screen->capture(Rect{0, 0, 64, 64}, img).message(), "display server gone");
}

}  // namespace
}  // namespace yarvo
