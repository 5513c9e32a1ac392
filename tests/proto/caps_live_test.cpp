// Caps on the wire and what two lists agree on; the liveness rule with
// made-up times.
#include <gtest/gtest.h>

#include "proto/caps.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "proto/pinger.h"

using namespace yarvo;
using namespace std::chrono_literals;

TEST(Caps, TravelOnlyWhenListedAndReadTolerantly) {
  helloMsg h{1, "Ann", "123", "pw"};
  EXPECT_EQ(compactJSON(encode(h)).find("caps"), std::string::npos) << "an older peer's hello";
  h.Caps = capsOf(peerFeatures{});
  EXPECT_EQ(compactJSON(encode(h)), R"({"caps":["pong"],"id":"123","name":"Ann","pass":"pw","ver":1})");
  EXPECT_EQ(decodeHello(compactJSON(encode(h))).value.Caps, std::vector<std::string>{"pong"});
  helloOK ok{10, 10, "pc", 0, 0};
  ok.Caps = {"pong", "later"};
  EXPECT_EQ(decodeHelloOK(compactJSON(encode(ok))).value.Caps, (std::vector<std::string>{"pong", "later"}));
  // Not a list, or items that are not words: nothing, or only the words.
  EXPECT_TRUE(decodeHello(R"({"caps":"pong"})").value.Caps.empty());
  EXPECT_EQ(decodeHelloOK(R"({"CAPS":[1,"pong",null]})").value.Caps, std::vector<std::string>{"pong"});

  // The old-peer profile lists nothing at all.
  EXPECT_TRUE(capsOf(peerFeatures::oldest()).empty());
}

TEST(Caps, AFeatureIsUsedOnlyWhenBothList) {
  struct Case {
    const char* name;
    peerFeatures mine;
    std::vector<std::string> theirs;
    bool pong;
  } cases[] = {
      {"both", {}, {"pong"}, true},
      {"a peer without caps", {}, {}, false},
      {"a peer with other words", {}, {"Pong", "later"}, false},
      {"we turned it off", peerFeatures::oldest(), {"pong"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto both = agreed(c.mine, c.theirs);
    EXPECT_EQ(both.pong, c.pong);
    // Features without a word are left as they are.
    EXPECT_EQ(both.chat, c.mine.chat);
  }
}

TEST(LiveClock, AsksAfterQuietAndGivesUpAfterTheLongerOfTheFloorAndFourTrips) {
  liveTiming t{.quiet = 3s, .lost = 10s, .lostTrips = 4};
  const Clock::time_point t0 = Clock::now();
  using act = liveClock::act;

  liveClock c(t);
  // Quiet: nothing due until 3 s after the last arrival.
  auto s = c.due(t0, t0 + 1s);
  EXPECT_EQ(s.what, act::wait);
  EXPECT_EQ(s.next, t0 + 3s);
  EXPECT_EQ(c.due(t0, t0 + 3s).what, act::ping);
  c.pinged(t0 + 3s);
  // One ping at a time: with it outstanding the next look is the end.
  s = c.due(t0, t0 + 4s);
  EXPECT_EQ(s.what, act::wait);
  EXPECT_EQ(s.next, t0 + 10s);
  // Any arrival (a file chunk ahead of the pong) puts the end off.
  EXPECT_EQ(c.due(t0 + 9s, t0 + 12s).what, act::wait);
  EXPECT_EQ(c.due(t0, t0 + 10s).what, act::lost);

  // A pong measures the trip; a slow one stretches the wait past the floor.
  c.ponged(t0 + 6s);
  EXPECT_EQ(c.roundTrip(), 3s);
  EXPECT_EQ(c.lostAfter(), 12s);
  // A pong nobody asked for measures nothing.
  c.ponged(t0 + 7s);
  EXPECT_EQ(c.roundTrip(), 3s);
  EXPECT_EQ(c.due(t0 + 6s, t0 + 9s).what, act::ping);
  c.pinged(t0 + 9s);
  EXPECT_EQ(c.due(t0 + 6s, t0 + 17s).what, act::wait);
  EXPECT_EQ(c.due(t0 + 6s, t0 + 18s).what, act::lost);
  c.ponged(t0 + 12s);
  // A quick trip brings the floor back.
  c.pinged(t0 + 40s);
  c.ponged(t0 + 40s + 50ms);
  EXPECT_EQ(c.lostAfter(), 10s);
}
