// The host's side of "pong": a ping only after a quiet spell, a pong only as
// the answer to a ping, a viewer that goes silent given up; and a viewer
// from before caps keeps its session on the old timing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "network/direct.h"
#include "proto/pinger.h"
#include "rig.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

std::string readLog(const test::hostRig& rig) {
  std::ifstream f(rig.dir / "yarvo.log");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Passes the bytes of one connection both ways and counts the frames of
// each kind that go by, per direction (0 viewer to host, 1 back).
struct countingRelay {
  ListenerPtr l;
  std::string target;
  std::mutex mu;
  std::map<std::pair<int, int>, int> seen;

  int count(int dir, std::uint8_t kind) {
    std::lock_guard lk(mu);
    return seen[{dir, kind}];
  }

  static awaitable<void> pump(countingRelay* r, StreamPtr from, StreamPtr to, int dir) {
    std::vector<std::uint8_t> buf(65536);
    std::uint8_t head[kFrameHeader];
    std::size_t inHead = 0, bodyLeft = 0;
    for (;;) {
      auto n = co_await from->readSome(asio::buffer(buf));
      if (!n.ok()) break;
      for (std::size_t i = 0; i < n.value;) {
        if (bodyLeft > 0) {
          std::size_t skip = std::min(bodyLeft, n.value - i);
          bodyLeft -= skip;
          i += skip;
          continue;
        }
        head[inHead++] = buf[i++];
        if (inHead < kFrameHeader) continue;
        inHead = 0;
        bodyLeft = std::size_t(head[1]) << 24 | std::size_t(head[2]) << 16 | std::size_t(head[3]) << 8 | head[4];
        std::lock_guard lk(r->mu);
        r->seen[{dir, head[0]}]++;
      }
      if (co_await to->writeAll(asio::buffer(buf.data(), n.value))) break;
    }
    from->close();
    to->close();
  }
  static awaitable<void> serve(countingRelay* r) {
    auto a = co_await r->l->accept();
    if (!a.ok()) co_return;
    auto b = co_await tcpDial(r->target, Clock::now() + 2s);
    if (!b.ok()) co_return;
    auto ex = co_await asio::this_coro::executor;
    spawnDetached(ex, pump(r, a.value, b.value, 0));
    spawnDetached(ex, pump(r, b.value, a.value, 1));
  }
};

}  // namespace

// The real viewer and host, both with "pong", at rest: each ping is met by
// one pong, no pong by anything, and no side asks more often than its quiet
// spell allows.
TEST(HostLiveness, TwoNewPeersNeverPingPongInALoop) {
  auto t = test::quickHost();
  t.live = {.quiet = 50ms, .lost = 2s};
  test::hostRig rig("liveloop", nullptr, t);
  std::filesystem::create_directories(rig.dir / "viewer");
  App viewApp((rig.dir / "viewer").string(), loadConfig((rig.dir / "viewer").string()));
  viewApp.net = newDirectNet(rig.io.ex(), "0");
  viewerTiming vt;
  vt.live = t.live;
  viewer v(viewApp, Platform{}, vt);
  v.setDownloads((rig.dir / "viewer-downloads").string());
  countingRelay relay;
  relay.l = tcpListen(rig.io.ex(), "127.0.0.1:0").value;
  relay.target = rig.listener->addr();
  asio::co_spawn(rig.io.io, countingRelay::serve(&relay), asio::detached);

  auto err = rig.io.run(v.connect(relay.l->addr(), rig.app->Password()));
  ASSERT_FALSE(err) << err.message();
  auto start = Clock::now();
  auto pings = [&] { return relay.count(0, msgPing) + relay.count(1, msgPing); };
  // An ASSERT here would leave the viewer and relay to the rig's running I/O.
  EXPECT_TRUE(rig.waitFor([&] { return pings() >= 10; }));
  auto spells = static_cast<int>((Clock::now() - start) / t.live.quiet) + 1;
  for (int dir : {0, 1}) {
    SCOPED_TRACE(dir == 0 ? "viewer to host" : "host to viewer");
    EXPECT_LE(relay.count(dir, msgPing), spells);
  }
  // A pong answers the other way's ping (one may still be on its way).
  rig.waitFor([&] { return relay.count(1, msgPong) >= relay.count(0, msgPing) && relay.count(0, msgPong) >= relay.count(1, msgPing); });
  for (int dir : {0, 1}) {
    int pongs = relay.count(dir, msgPong), asked = relay.count(1 - dir, msgPing);
    EXPECT_GE(pongs, asked - 1);
    EXPECT_LE(pongs, asked);
  }
  EXPECT_TRUE(v.current());
  rig.io.run(v.disconnect());
  relay.l->close();
}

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
