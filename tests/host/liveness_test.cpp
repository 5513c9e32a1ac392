// The host's side of "pong": a ping only after a quiet spell, a pong only as
// the answer to a ping, a viewer that goes silent given up; and a viewer
// from before caps keeps its session on the old timing.
#include <gtest/gtest.h>

#include <fstream>

#include "proto/pinger.h"
#include "rig.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

std::string readLog(const test::hostRig& rig) {
  std::ifstream f(rig.dir / "yarvo.log");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(HostLiveness, PingsOnlyAfterQuietNeverAnswersAPongAndGivesUpASilentViewer) {
  auto t = test::quickHost();
  test::hostRig rig("live", nullptr, t);
  auto k = rig.admit({"pong"});
  ASSERT_TRUE(k);
  rig.io.run([](std::shared_ptr<conn> k, liveTiming live) -> awaitable<void> {
    // A pong nobody asked for is answered by nothing.
    co_await k->Send(msgPong, std::string_view{});
    int pings = 0;
    Clock::time_point answered{};
    while (pings < 3) {
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto f = co_await k->Read();
      CO_ASSERT_TRUE(f.ok());
      EXPECT_NE(f.value.kind, msgPong) << "a pong without our ping";
      if (f.value.kind != msgPing) continue;
      // After our answer the host has heard from us: its next ping waits
      // for a quiet spell of its own.
      if (pings > 0) EXPECT_GE(Clock::now() - answered, live.quiet);
      ++pings;
      co_await k->Send(msgPong, std::string_view{});
      answered = Clock::now();
    }
    // Our ping gets one pong.
    co_await k->Send(msgPing, std::string_view{});
    for (;;) {
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto f = co_await k->Read();
      CO_ASSERT_TRUE(f.ok());
      if (f.value.kind == msgPong) break;
    }
  }(k, t.live));
  // Now this viewer answers nothing: the host gives it up on its own.
  EXPECT_TRUE(rig.waitFor([&] { return !rig.h->current(); }));
  EXPECT_NE(readLog(rig).find(std::string("session ended: ") + kPeerSilent), std::string::npos);
  rig.close(k);
}

TEST(HostLiveness, AViewerWithoutCapsKeepsItsSessionOnTheOldTiming) {
  auto t = test::quickHost();
  t.ping = 150ms;
  t.read = 2s;
  t.live = {.quiet = 20ms, .lost = 100ms};
  test::hostRig rig("liveold", nullptr, t);
  auto k = rig.admit();
  ASSERT_TRUE(k);
  rig.io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
    // An older viewer's own ping: it gets no pong, a kind it does not know.
    co_await k->Send(msgPing, std::string_view{});
    // Three of the host's steady pings take longer than the quick rule
    // would wait, and the session is still there.
    for (int pings = 0; pings < 3;) {
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto f = co_await k->Read();
      CO_ASSERT_TRUE(f.ok());
      EXPECT_NE(f.value.kind, msgPong);
      if (f.value.kind == msgPing) ++pings;
    }
  }(k));
  EXPECT_TRUE(rig.h->current());
  // The old read deadline still ends a silent one.
  EXPECT_TRUE(rig.waitFor([&] { return !rig.h->current(); }));
  auto log = readLog(rig);
  EXPECT_NE(log.find("session ended: "), std::string::npos);
  EXPECT_EQ(log.find(kPeerSilent), std::string::npos);
  rig.close(k);
}
