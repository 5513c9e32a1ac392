#include <gtest/gtest.h>

#include "host/pacing.h"

using namespace yarvo;
using namespace std::chrono_literals;

TEST(Pacing, SharpRefreshAfterTenQuietCyclesFollowingADegradedUpdate) {
  streamRules r;
  streamState st;
  st.full = false;
  st.afterGrab(r, 30000, 55, false);  // large and below 60: degraded
  EXPECT_TRUE(st.degraded);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(st.sharpDue(r)) << "cycle " << i;
    st.afterGrab(r, i % 2 ? 0 : 20479, 55, false);  // quiet, empty ones count too
  }
  EXPECT_TRUE(st.sharpDue(r));
  st.afterGrab(r, 90000, r.sharpQuality, true);
  EXPECT_FALSE(st.degraded);
  EXPECT_EQ(st.quiet, 0);
  EXPECT_FALSE(st.sharpDue(r));
}

TEST(Pacing, NoSharpRefreshWithoutDegradationOrWhileFull) {
  streamRules r;
  streamState st;
  st.full = false;
  st.afterGrab(r, 30000, 60, false);  // large but at 60: not degraded
  for (int i = 0; i < 12; ++i) st.afterGrab(r, 100, 60, false);
  EXPECT_FALSE(st.sharpDue(r));
  st.degraded = true;
  st.full = true;  // a full grab is coming anyway
  EXPECT_FALSE(st.sharpDue(r));
  st.afterGrab(r, 25000, 40, false);  // activity resets the quiet count
  EXPECT_EQ(st.quiet, 0);
}

TEST(Pacing, QualitySteering) {
  streamRules r;
  struct Case {
    int grabQ, current;
    std::size_t size;
    std::chrono::milliseconds rtt;
    bool sharp;
    int want;
  } cases[] = {
      {40, 40, 50000, 400ms, false, 35},  // slow: minus 10, floor 35
      {68, 68, 50000, 100ms, false, 70},  // fast: plus 5, cap 70
      {60, 60, 50000, 400ms, false, 50},
      {50, 50, 50000, 100ms, false, 55},
      {50, 50, 50000, 200ms, false, 50},  // in between: unchanged
      {50, 50, 40960, 400ms, false, 50},  // not more than 40960: no steering
      {80, 55, 90000, 400ms, true, 55},   // a sharp refresh never steers
  };
  for (auto& c : cases)
    EXPECT_EQ(steerQuality(r, c.grabQ, c.current, c.size, c.rtt, c.sharp), c.want)
        << c.grabQ << " " << c.size << " " << c.rtt.count();
}
