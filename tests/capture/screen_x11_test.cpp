#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Keeps what the screen reported, for the test thread to wait on.
class recordingWatcher : public ScreenWatcher {
 public:
  void screenChanged(std::span<const Rect> where) override {
    std::lock_guard lk(mu_);
    calls_++;
    anything_ = anything_ || where.empty();
    rects_.insert(rects_.end(), where.begin(), where.end());
    cv_.notify_all();
  }
  // Until the reports so far cover every pixel of r.
  bool waitCovered(const Rect& r, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return coversLocked(r); });
  }
  // Every reported rectangle lies inside one of `allowed`.
  bool allInside(std::vector<Rect> allowed) {
    std::lock_guard lk(mu_);
    for (const Rect& q : rects_) {
      bool in = false;
      for (const Rect& r : allowed)
        in = in || (q.minX >= r.minX && q.minY >= r.minY && q.maxX <= r.maxX && q.maxY <= r.maxY);
      if (!in) return false;
    }
    return !anything_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    rects_.clear();
    anything_ = false;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  bool coversLocked(const Rect& r) const {
    if (anything_) return true;
    for (int y = r.minY; y < r.maxY; ++y)
      for (int x = r.minX; x < r.maxX; ++x) {
        bool in = false;
        for (const Rect& q : rects_) in = in || (x >= q.minX && x < q.maxX && y >= q.minY && y < q.maxY);
        if (!in) return false;
      }
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rect> rects_;
  bool anything_ = false;
  int calls_ = 0;
};

TEST(X11Screen, DrawingIsReportedWhereItHappened) {
  using namespace std::chrono_literals;
  test::Xvfb x("640x480x24");
  ASSERT_TRUE(x.ok());
  auto screen = newScreen(x.display());
  ASSERT_TRUE(screen);
  recordingWatcher w;
  ASSERT_TRUE(screen->watch(&w));

  // Another client draws straight onto the root window...
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  XFillRectangle(d, root, gc, 100, 120, 50, 40);
  XSync(d, False);
  EXPECT_TRUE(w.waitCovered(Rect{100, 120, 150, 160}, 5s));

  // ... and into a window of its own. The reports name those places only
  // (the first drawing may be named twice).
  w.clear();
  Swatch sw(x.display(), 300, 200, 80, 60, 0x20c020);
  ASSERT_TRUE(sw.ok());
  EXPECT_TRUE(w.waitCovered(Rect{300, 200, 380, 260}, 5s));
  sw.recolour(0x2020c0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w.allInside({Rect{300, 200, 380, 260}, Rect{100, 120, 150, 160}}));

  // Once unwatch returns nothing more arrives.
  screen->unwatch(&w);
  int calls = w.calls();
  XFillRectangle(d, root, gc, 10, 10, 30, 30);
  XSync(d, False);
  sw.recolour(0xc02020);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.calls(), calls);
  XFreeGC(d, gc);
  XCloseDisplay(d);

  // Watching again starts over on a fresh connection.
  recordingWatcher again;
  ASSERT_TRUE(screen->watch(&again));
  sw.recolour(0x20c020);
  EXPECT_TRUE(again.waitCovered(Rect{300, 200, 380, 260}, 5s));
  screen->unwatch(&again);
}

TEST(X11Screen, MonitorsAreDisplaysAndRecordsLandInPlace) {
  test::Xvfb x("1920x1080x24");
  ASSERT_TRUE(x.ok());
  auto screen = newScreen(x.display());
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
  EXPECT_EQ(newScreen(":999999"), nullptr);
  auto screen = newScreen(x.display());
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
  auto screen = newScreen(x->display());
  ASSERT_TRUE(screen);
  auto c = newCapturer(*screen, 0);
  // The change signal's own connection dies with the server too.
  ASSERT_TRUE(c->follow([] {}));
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
