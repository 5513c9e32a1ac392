#include "capture/capturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "capture/encode.h"
#include "platform/fake/screen_fake.h"
#include "records.h"

namespace yarvo {
namespace {

using test::Header;
using test::recordHeaders;

std::vector<Header> grabHeaders(capturer& c, bool full) {
  auto res = c.grab(full);
  EXPECT_FALSE(res.err) << res.err.message();
  return recordHeaders(res.value);
}

// Marks one pixel inside each listed tile (column, row).
void touchTiles(FakeScreen& s, std::vector<std::pair<int, int>> tiles, std::uint32_t rgb = 0xffffff) {
  for (auto [c, r] : tiles) s.paint(c * 64 + 10, r * 64 + 10, rgb);
}

TEST(Capturer, GrabSequenceOnOneDisplay) {
  FakeScreen s(1920, 1080);
  auto c = newCapturer(s, 0);
  EXPECT_NE(c->seed(), 0u);
  EXPECT_EQ(c->quality, 70);
  EXPECT_EQ(c->cols(), 30);
  EXPECT_EQ(c->rows(), 17);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool full;
    std::vector<Header> want;
  };
  const std::vector<Step> steps = {
      {"first grab", [] {}, true, {{0, 0, 1920, 1080}}},
      {"unchanged", [] {}, false, {}},
      {"one pixel", [&] { s.paint(100, 70, 0xff0000); }, false, {{64, 64, 64, 64}}},
      {"bottom-right tile", [&] { s.paint(1919, 1079, 0x00ff00); }, false, {{1856, 1024, 64, 56}}},
      {"pixel painted the same colour again", [&] { s.paint(1919, 1079, 0x00ff00); }, false, {}},
      {"full flag on an unchanged screen", [] {}, true, {{0, 0, 1920, 1080}}},
      // Two stretches on one row, the second one touching the right edge.
      {"two runs in a row", [&] { touchTiles(s, {{3, 5}, {4, 5}, {29, 5}}); }, false,
       {{192, 320, 128, 64}, {1856, 320, 64, 64}}},
  };
  for (const auto& st : steps) {
    st.change();
    EXPECT_EQ(grabHeaders(*c, st.full), st.want) << st.what;
  }
}

TEST(Capturer, JoinsChangedTilesInOrder) {
  struct Case {
    std::vector<std::pair<int, int>> tiles;
    std::vector<Header> want;
  };
  const std::vector<Case> cases = {
      {{{0, 0}, {1, 0}, {0, 1}}, {{0, 0, 128, 64}, {0, 64, 64, 64}}},
      {{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {5, 1}, {5, 2}}, {{0, 0, 128, 128}, {320, 64, 64, 128}}},
      // A run that only partly overlaps the one above starts a new rectangle;
      // equal bottom edges come out left to right.
      {{{2, 0}, {3, 0}, {2, 1}, {3, 1}, {4, 1}, {0, 1}}, {{128, 0, 128, 64}, {0, 64, 64, 64}, {128, 64, 192, 64}}},
      // A rectangle that reaches the last row is closed by the final pass.
      {{{7, 15}, {7, 16}}, {{448, 960, 64, 120}}},
  };
  for (const auto& cs : cases) {
    FakeScreen s(1920, 1080);
    auto c = newCapturer(s, 0);
    grabHeaders(*c, true);
    touchTiles(s, cs.tiles);
    EXPECT_EQ(grabHeaders(*c, false), cs.want) << "first tile " << cs.tiles[0].first << "," << cs.tiles[0].second;
  }
}

TEST(Capturer, ResolutionChangeGivesFullGrabOnNewGrid) {
  FakeScreen s(1920, 1080);
  auto c = newCapturer(s, 0);
  grabHeaders(*c, true);
  s.resize(1280, 720);
  EXPECT_EQ(grabHeaders(*c, false), (std::vector<Header>{{0, 0, 1280, 720}}));
  EXPECT_EQ(c->bounds(), (Rect{0, 0, 1280, 720}));
  EXPECT_EQ(c->cols(), 20);
  EXPECT_EQ(c->rows(), 12);
  EXPECT_EQ(grabHeaders(*c, false), std::vector<Header>{});
  s.paint(1279, 719, 0xffffff);
  EXPECT_EQ(grabHeaders(*c, false), (std::vector<Header>{{1216, 704, 64, 16}}));
}

TEST(Capturer, DisplaySelectionAndFallback) {
  FakeScreen s(3200, 1080);
  s.setDisplays({Rect{0, 0, 1920, 1080}, Rect{1920, 0, 3200, 1024}});
  auto c = newCapturer(s, 0);

  c->display = 1;
  c->reset();
  EXPECT_EQ(c->display, 1);
  EXPECT_EQ(c->bounds(), (Rect{1920, 0, 3200, 1024}));
  auto info = c->screenInfo("pc");
  EXPECT_EQ(info.W, 1280);
  EXPECT_EQ(info.H, 1024);
  EXPECT_EQ(info.Name, "pc");
  EXPECT_EQ(info.Displays, 2);
  EXPECT_EQ(info.Display, 1);
  // A reset alone makes the next grab whole, even without the flag.
  EXPECT_EQ(grabHeaders(*c, false), (std::vector<Header>{{0, 0, 1280, 1024}}));
  // Positions are relative to the display, and the other display is not watched.
  s.paint(1920 + 70, 5, 0xffffff);
  s.paint(5, 5, 0xffffff);
  EXPECT_EQ(grabHeaders(*c, false), (std::vector<Header>{{64, 0, 64, 64}}));

  for (int bad : {2, 7, -1}) {
    c->display = bad;
    c->reset();
    EXPECT_EQ(c->display, 0) << bad;
    EXPECT_EQ(c->bounds(), (Rect{0, 0, 1920, 1080}));
  }

  // The watched display goes away: the grab falls back to display 0, whole.
  c->display = 1;
  c->reset();
  grabHeaders(*c, false);
  s.setDisplays({Rect{0, 0, 1920, 1080}});
  EXPECT_EQ(grabHeaders(*c, false), (std::vector<Header>{{0, 0, 1920, 1080}}));
  EXPECT_EQ(c->display, 0);
}

TEST(Capturer, FailuresLoseNoChange) {
  FakeScreen s(640, 480);
  auto c = newCapturer(s, 0);
  grabHeaders(*c, true);
  s.paint(300, 200, 0xff00ff);
  s.failNextCapture(Error::of("desktop locked"));
  auto res = c->grab(false);
  EXPECT_EQ(res.err.message(), "desktop locked");
  EXPECT_TRUE(res.value.empty());
  // The failed grab stored no hashes, so the change still shows.
  EXPECT_EQ(grabHeaders(*c, false), (std::vector<Header>{{256, 192, 64, 64}}));

  // A capture that fails right after a reset still owes the whole display.
  s.resize(320, 240);
  s.failNextCapture(Error::of("desktop locked"));
  EXPECT_TRUE(c->grab(false).err);
  EXPECT_EQ(grabHeaders(*c, false), (std::vector<Header>{{0, 0, 320, 240}}));

  s.setDisplays({});
  c->reset();
  EXPECT_EQ(c->screenInfo("").Displays, 0);
  EXPECT_EQ(c->grab(true).err.message(), "no display to capture");
}

// A picture with gradients and hard edges, so that misplaced rows or columns,
// swapped channels or a wrong stride all show up after decoding.
void paintScene(FakeScreen& s, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t r = (x * 255) / w, g = (y * 255) / h, b = ((x / 97 + y / 61) % 2) ? 200 : 40;
      s.paint(x, y, (r << 16) | (g << 8) | b);
    }
}

TEST(Capturer, RecordsDecodeToTheirSourcePixels) {
  for (PixelFormat fmt : {PixelFormat::rgbx, PixelFormat::bgrx}) {
    SCOPED_TRACE(fmt == PixelFormat::rgbx ? "rgbx" : "bgrx");
    // The watched display is the second one, so records are display-relative.
    FakeScreen s(1000 + 700, 500, fmt);
    s.setDisplays({Rect{0, 0, 1000, 500}, Rect{1000, 0, 1700, 500}});
    auto c = newCapturer(s, 0);
    c->display = 1;
    c->reset();
    paintScene(s, 1700, 500);
    auto checkRecords = [&s](const std::vector<Bytes>& recs) {
      for (const auto& rec : recs) {
        auto [x, y, w, h] = test::recordHeader(rec);
        auto d = test::decodeRecord(rec);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.width, w);
        ASSERT_EQ(d.height, h);
        long sum = 0;
        int worst = 0;
        for (int j = 0; j < h; ++j)
          for (int i = 0; i < w; ++i) {
            int dist = test::colourDistance(d.at(i, j), s.pixel(1000 + x + i, y + j));
            sum += dist;
            worst = std::max(worst, dist);
          }
        // 4:2:0 chroma smears the sharp blue edges of the scene (single
        // pixels off by about 100), so judge the mean; a shifted, mirrored or
        // channel-swapped picture is off by 30 or more.
        EXPECT_LT(static_cast<double>(sum) / (w * h), 8.0) << x << "," << y;
        EXPECT_LT(worst, 128) << x << "," << y;
      }
    };
    auto full = c->grab(true);
    ASSERT_FALSE(full.err);
    ASSERT_EQ(full.value.size(), 1u);
    checkRecords(full.value);
    s.fill(Rect{1000 + 10, 10, 1000 + 300, 200}, 0x123456);  // several tiles, two ragged edges
    s.fill(Rect{1000 + 650, 450, 1700, 500}, 0xfedcba);       // the bottom-right corner
    auto part = c->grab(false);
    ASSERT_FALSE(part.err);
    EXPECT_EQ(recordHeaders(part.value), (std::vector<Header>{{0, 0, 320, 256}, {640, 448, 60, 52}}));
    checkRecords(part.value);
    // Flat areas come back nearly exact.
    EXPECT_LE(test::colourDistance(test::decodeRecord(part.value[0]).at(150, 100), 0x123456), 3);
    EXPECT_LE(test::colourDistance(test::decodeRecord(part.value[1]).at(40, 32), 0xfedcba), 3);
  }
}

TEST(Capturer, ParallelEncodingMatchesSequential) {
  FakeScreen s(1920, 1080);
  paintScene(s, 1920, 1080);
  CapturedImage img;
  ASSERT_FALSE(s.capture(Rect{0, 0, 1920, 1080}, img));
  const std::vector<Rect> rects = {{0, 0, 640, 320}, {704, 0, 1920, 64}, {64, 384, 128, 448},
                                   {0, 448, 1920, 1080}, {1856, 1024, 1920, 1080}};
  auto par = encodeRecords(img, rects, 55);
  ASSERT_FALSE(par.err) << par.err.message();
  ASSERT_EQ(par.value.size(), rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    std::vector<std::uint8_t> one;
    ASSERT_FALSE(encodeRecord(img, rects[i], 55, one));
    EXPECT_EQ(par.value[i], one) << i;
  }
  // With room in front for a frame header, the records are the same bytes
  // after it, encoded in line and in parallel alike.
  for (const auto& few : {std::vector<Rect>{rects[2]}, rects}) {
    auto plain = encodeRecords(img, few, 55);
    auto roomy = encodeRecords(img, few, 55, 5);
    ASSERT_FALSE(roomy.err);
    ASSERT_EQ(roomy.value.size(), few.size());
    for (std::size_t i = 0; i < few.size(); ++i)
      EXPECT_TRUE(std::equal(roomy.value[i].begin() + 5, roomy.value[i].end(), plain.value[i].begin(),
                             plain.value[i].end()))
          << i;
  }
  // One bad rectangle among good ones drops them all.
  auto bad = encodeRecords(img, {rects[0], Rect{0, 0, 2000, 64}, rects[3]}, 55);
  EXPECT_TRUE(bad.err);
  EXPECT_TRUE(bad.value.empty());
}

}  // namespace
}  // namespace yarvo
