#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "xvfb.h"

namespace yarvo {
namespace {

TEST(Desktop, NoDisplayGivesABlankScreenAndNoDevices) {
  auto d = openDesktop(":999999");
  ASSERT_TRUE(d.screen);
  EXPECT_EQ(d.input, nullptr);
  EXPECT_EQ(d.clipboard, nullptr);
  ASSERT_EQ(d.screen->displayCount(), 1);
  EXPECT_EQ(d.screen->displayBounds(0), (Rect{0, 0, kBlankWidth, kBlankHeight}));
  EXPECT_EQ(d.screen->displayBounds(1), Rect{});

  CapturedImage img;
  for (Rect r : {Rect{0, 0, 0, 10}, Rect{-1, 0, 10, 10}, Rect{0, 0, kBlankWidth + 1, 10}})
    EXPECT_TRUE(d.screen->capture(r, img));
  EXPECT_EQ(img.data, nullptr);
  ASSERT_FALSE(d.screen->capture(Rect{kBlankWidth - 8, kBlankHeight - 4, kBlankWidth, kBlankHeight}, img));
  // The pixels stay readable after the screen is gone.
  d = {};
  ASSERT_EQ(img.width, 8);
  ASSERT_EQ(img.height, 4);
  ASSERT_GE(img.stride, 8 * 4);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      for (int b = 0; b < 3; ++b) ASSERT_EQ(img.pixel(x, y)[b], 0) << x << "," << y;
}

TEST(Desktop, ADisplayGivesItsScreenInputAndClipboard) {
  test::Xvfb x("640x480x24");
  ASSERT_TRUE(x.ok());
  auto d = openDesktop(x.display());
  ASSERT_TRUE(d.screen);
  EXPECT_EQ(d.screen->displayBounds(0), (Rect{0, 0, 640, 480}));
  EXPECT_TRUE(d.input);
  EXPECT_TRUE(d.clipboard);
  auto p = d.platform();
  EXPECT_EQ(p.screen, d.screen.get());
  EXPECT_EQ(p.input, d.input.get());
  EXPECT_TRUE(p.beep);
}

}  // namespace
}  // namespace yarvo
