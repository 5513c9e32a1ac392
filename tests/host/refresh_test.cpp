// A viewer that lost part of the picture asks for all of it again, and its
// requests wake a stream that is waiting for the screen to change.
#include <gtest/gtest.h>

#include "rig.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

// The pixels one update covers, from its tile records' headers; -1 when no
// whole update arrived.
awaitable<long> nextUpdateArea(std::shared_ptr<conn> k) {
  long area = 0;
  for (;;) {
    k->stream().setReadDeadline(Clock::now() + 15s);
    auto f = co_await k->Read();
    if (!f.ok()) co_return -1;
    if (f.value.kind == msgFrameEnd) co_return area;
    if (f.value.kind != msgTiles || f.value.body.size() < 8) continue;
    auto u16 = [&](int i) { return (f.value.body[i] << 8) | f.value.body[i + 1]; };
    area += static_cast<long>(u16(4)) * u16(6);
  }
}

}  // namespace

TEST(Refresh, TheNextUpdateAfterARefreshIsFull) {
  // Long enough that only the refresh can bring an unacknowledged update's successor.
  auto t = test::quickHost();
  t.ackWait = 60s;
  test::hostRig rig("refresh", nullptr, t);
  auto k = rig.admit();
  ASSERT_TRUE(k);
  FakeScreen* scr = &rig.screen;
  rig.io.run([](std::shared_ptr<conn> k, FakeScreen* scr) -> awaitable<void> {
    const long whole = 320 * 200;
    EXPECT_EQ(co_await nextUpdateArea(k), whole);
    // A viewer that dropped this update never acknowledges it: the refresh
    // alone ends the host's wait.
    co_await k->Send(msgRefresh, std::string_view{});
    EXPECT_EQ(co_await nextUpdateArea(k), whole);
    co_await k->Send(msgAck, std::string_view{});
    scr->fill(Rect{0, 0, 10, 10}, 0x00ff00);
    EXPECT_EQ(co_await nextUpdateArea(k), 64 * 64);
    co_await k->Send(msgAck, std::string_view{});
    // The screen stays as it is: only the refresh makes the host send.
    co_await k->Send(msgRefresh, std::string_view{});
    EXPECT_EQ(co_await nextUpdateArea(k), whole);
    co_await k->Send(msgAck, std::string_view{});
    scr->fill(Rect{100, 100, 110, 110}, 0x0000ff);
    EXPECT_EQ(co_await nextUpdateArea(k), 64 * 64);
  }(k, scr));
  rig.close(k);
}

TEST(Refresh, ADisplayRequestWakesTheIdleStream) {
  // A pace far longer than the work, and no safety tick in the test's time:
  // a request read only when the idle wait next looks would wait up to a
  // pace, one that rings the stream is served at once. The pace is long so
  // that the bound below is generous on a loaded machine and still well
  // short of the 0.8 pace that a wrong wait takes here.
  auto t = test::quickHost();
  t.pace = 3s;
  t.screenCheck = 30s;
  t.read = 20s;  // this viewer stays silent for longer than a pace
  test::hostRig rig("wake", nullptr, t);
  rig.screen.setDisplays({Rect{0, 0, 160, 200}, Rect{160, 0, 320, 200}});
  auto k = rig.admit();
  ASSERT_TRUE(k);
  rig.io.run([](std::shared_ptr<conn> k, Clock::duration pace) -> awaitable<void> {
    EXPECT_EQ(co_await nextUpdateArea(k), 160 * 200);
    co_await k->Send(msgAck, std::string_view{});
    // Past the pace: the stream now sleeps until something asks.
    co_await sleepFor(pace + pace / 5);
    auto asked = Clock::now();
    co_await k->SendJSON(msgInput, encode(inputMsg{"disp", 0, 0, 0, 1, ""}));
    k->stream().setReadDeadline(Clock::now() + 4 * pace);
    auto f = co_await k->Read();
    while (f.ok() && f.value.kind == msgPing) f = co_await k->Read();
    EXPECT_TRUE(f.ok() && f.value.kind == msgScreen) << "the switch did not come before the new display's tiles";
    EXPECT_EQ(co_await nextUpdateArea(k), 160 * 200);
    EXPECT_LT(Clock::now() - asked, pace / 2) << "the request waited for the idle stream's next look";
    // The bell never beats the pace: a refresh right after that update
    // comes a pace after its cycle, which started after `asked`.
    co_await k->Send(msgAck, std::string_view{});
    co_await k->Send(msgRefresh, std::string_view{});
    EXPECT_EQ(co_await nextUpdateArea(k), 160 * 200);
    EXPECT_GE(Clock::now() - asked, pace);
  }(k, t.pace));
  rig.close(k);
}
