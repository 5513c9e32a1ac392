// The capturer following the screen's change signal on the fake platform:
// which tiles a signalled grab looks at, and that no reported change is lost
// between the marks and the copy.
#include <gtest/gtest.h>

#include <atomic>

#include "capture/capturer.h"
#include "platform/fake/screen_fake.h"
#include "records.h"

namespace yarvo {
namespace {

using test::Header;
using test::recordHeaders;
using look = capturer::look;

std::vector<Header> grabHeaders(capturer& c, look where) {
  auto res = c.grab(false, where);
  EXPECT_FALSE(res.err) << res.err.message();
  return recordHeaders(res.value);
}

TEST(CapturerSignal, SignalledGrabsLookOnlyWhereTheScreenSaid) {
  // Two displays side by side; the stream shows the right one, so the
  // signal's desktop coordinates must be moved onto its grid.
  FakeScreen s(1280, 480);
  s.setDisplays({Rect{0, 0, 640, 480}, Rect{640, 0, 1280, 480}});
  auto c = newCapturer(s, 1);
  std::atomic<int> wakes{0};
  ASSERT_TRUE(c->follow([&] { wakes++; }));
  ASSERT_FALSE(c->grab(true).err);

  struct Case {
    const char* what;
    Rect seen;    // painted and reported
    Rect unseen;  // painted next to it without a report
    std::vector<Header> signalled, rest;
    bool wakes;
  };
  const int x = 640;
  const std::vector<Case> cases = {
      {"one pixel", {x + 100, 70, x + 101, 71}, {x + 140, 70, x + 141, 71}, {{64, 64, 64, 64}}, {{128, 64, 64, 64}}, true},
      {"across tile edges", {x + 60, 60, x + 130, 70}, {x + 200, 10, x + 201, 11}, {{0, 0, 192, 128}},
       {{192, 0, 64, 64}}, true},
      {"ending on a tile edge", {x + 64, 0, x + 128, 64}, {x + 128, 0, x + 129, 1}, {{64, 0, 64, 64}},
       {{128, 0, 64, 64}}, true},
      {"past the desktop's corner", {1200, 400, 1400, 500}, {x + 10, 400, x + 11, 401}, {{512, 384, 128, 96}},
       {{0, 384, 64, 64}}, true},
      {"on the other display", {10, 10, 20, 20}, {x + 300, 300, x + 301, 301}, {}, {{256, 256, 64, 64}}, false},
  };
  std::uint32_t colour = 0x102030;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    colour += 0x203040;
    int before = wakes.load();
    s.fillUnseen(cs.unseen, colour);
    s.fill(cs.seen, colour);
    EXPECT_EQ(wakes.load() > before, cs.wakes);
    EXPECT_EQ(c->changesWaiting(), cs.wakes);
    EXPECT_EQ(grabHeaders(*c, look::signalled), cs.signalled);
    EXPECT_FALSE(c->changesWaiting());
    // The whole look finds what no report named.
    EXPECT_EQ(grabHeaders(*c, look::everything), cs.rest);
  }

  // With nothing reported a signalled grab does not even copy the screen.
  int copies = s.captures();
  EXPECT_TRUE(grabHeaders(*c, look::signalled).empty());
  EXPECT_EQ(s.captures(), copies);

  // A failed copy puts the marks back: the change is not lost with it.
  s.fill(Rect{x + 300, 10, x + 310, 20}, 0xabcdef);
  s.failNextCapture(Error::of("desktop locked"));
  EXPECT_TRUE(c->grab(false, look::signalled).err);
  EXPECT_TRUE(c->changesWaiting());
  EXPECT_EQ(grabHeaders(*c, look::signalled), (std::vector<Header>{{256, 0, 64, 64}}));

  // After unfollow nothing is reported, and grabs look everywhere again.
  c->unfollow();
  int n = wakes.load();
  s.fillUnseen(Rect{x + 400, 400, x + 401, 401}, 0x00ff00);
  s.fill(Rect{x, 0, x + 1, 1}, 0x00ff00);
  EXPECT_EQ(wakes.load(), n);
  EXPECT_EQ(grabHeaders(*c, look::signalled), (std::vector<Header>{{0, 0, 64, 64}, {384, 384, 64, 64}}));
}

// Paints once, right after its copy: the report comes after the capturer's
// look at the marks and before it hashes, the moment a capturer that read
// the marks after copying would lose the change.
class paintAfterCopy : public FakeScreen {
 public:
  using FakeScreen::FakeScreen;
  Error capture(const Rect& r, CapturedImage& out) override {
    Error err = FakeScreen::capture(r, out);
    if (armed.exchange(false)) fill(Rect{300, 300, 301, 301}, 0xff0000);
    return err;
  }
  std::atomic<bool> armed{false};
};

TEST(CapturerSignal, AChangeDuringTheCopyShowsInTheNextGrab) {
  paintAfterCopy s(640, 480);
  auto c = newCapturer(s, 0);
  ASSERT_TRUE(c->follow([] {}));
  ASSERT_FALSE(c->grab(true).err);
  s.fill(Rect{10, 10, 11, 11}, 0x00ff00);
  s.armed = true;
  EXPECT_EQ(grabHeaders(*c, look::signalled), (std::vector<Header>{{0, 0, 64, 64}}));
  EXPECT_TRUE(c->changesWaiting());
  EXPECT_EQ(grabHeaders(*c, look::signalled), (std::vector<Header>{{256, 256, 64, 64}}));
}

TEST(CapturerSignal, AModeChangeIsAWholeGrabAtTheNewSize) {
  FakeScreen s(640, 480);
  auto c = newCapturer(s, 0);
  std::atomic<int> wakes{0};
  ASSERT_TRUE(c->follow([&] { wakes++; }));
  ASSERT_FALSE(c->grab(true).err);
  s.resize(320, 240);
  EXPECT_GT(wakes.load(), 0);
  EXPECT_EQ(grabHeaders(*c, look::signalled), (std::vector<Header>{{0, 0, 320, 240}}));
  // The new grid takes reports as well.
  s.fill(Rect{300, 200, 310, 210}, 0xffffff);
  EXPECT_EQ(grabHeaders(*c, look::signalled), (std::vector<Header>{{256, 192, 64, 48}}));
}

}  // namespace
}  // namespace yarvo
