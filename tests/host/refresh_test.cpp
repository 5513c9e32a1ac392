// A viewer that lost part of the picture asks for all of it again.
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
    k->stream().setReadDeadline(Clock::now() + 3s);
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
