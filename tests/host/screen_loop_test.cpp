// The screen stream on the fake platform, driven directly: a bare viewer end
// reads what the host sends and acknowledges each frame end the way the
// session loop relays the viewer's "ack". The screen notes when each capture
// began, which is when a cycle started. Every timing assertion is a lower
// bound or a bound far above what the work takes, so a slow machine passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "capture/capturer.h"
#include "host/host.h"
#include "stream/tcp.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

class timedScreen : public FakeScreen {
 public:
  using FakeScreen::FakeScreen;
  Error capture(const Rect& r, CapturedImage& out) override {
    {
      std::lock_guard lk(mu_);
      starts_.push_back(Clock::now());
    }
    return FakeScreen::capture(r, out);
  }
  std::vector<Clock::time_point> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
};

struct Seen {
  std::uint8_t kind;
  Clock::time_point at;
  std::array<int, 4> rec;  // x, y, w, h of a tile record
};

struct viewLog {
  std::mutex mu;
  std::vector<Seen> frames;
  std::vector<Seen> all() {
    std::lock_guard lk(mu);
    return frames;
  }
};

awaitable<void> readAndAck(std::shared_ptr<conn> k, std::shared_ptr<hostSession> s, std::shared_ptr<viewLog> log) {
  for (;;) {
    auto f = co_await k->Read();
    if (!f.ok()) co_return;
    Seen e{f.value.kind, Clock::now(), {}};
    const auto& b = f.value.body;
    if (f.value.kind == msgTiles && b.size() >= 8)
      for (int i = 0; i < 4; ++i) e.rec[i] = (b[2 * i] << 8) | b[2 * i + 1];
    {
      std::lock_guard lk(log->mu);
      log->frames.push_back(e);
    }
    if (f.value.kind == msgFrameEnd) s->ack->trySend(1);
  }
}

awaitable<void> acceptInto(ListenerPtr l, std::shared_ptr<Channel<StreamPtr>> out) {
  auto a = co_await l->accept();
  co_await out->send(a.ok() ? a.value : nullptr);
}

awaitable<StreamPtr> dialPair(ListenerPtr l, std::shared_ptr<Channel<StreamPtr>> accepted, StreamPtr* dialled) {
  auto d = co_await tcpDial(l->addr(), Clock::now() + 5s);
  *dialled = d.ok() ? d.value : nullptr;
  auto a = co_await accepted->receive();
  co_return a ? *a : nullptr;
}

class ScreenLoop : public ::testing::Test {
 protected:
  void start(hostTiming t, int quality = 70) {
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto accepted = std::make_shared<Channel<StreamPtr>>(io.ex(), 1);
    spawnDetached(io.ex(), acceptInto(l.value, accepted));
    StreamPtr viewerSide;
    StreamPtr hostSide = io.run(dialPair(l.value, accepted, &viewerSide));
    l.value->close();
    ASSERT_TRUE(hostSide && viewerSide);
    s = std::make_shared<hostSession>();
    s->k = newConn(hostSide);
    s->cap = newCapturer(screen, 0);
    s->ack = std::make_unique<Channel<char>>(io.ex(), 1);
    s->quality = quality;
    s->publish(s->cap->bounds());
    viewerEnd = newConn(viewerSide);
    spawnDetached(io.ex(), readAndAck(viewerEnd, s, log));
    asio::co_spawn(io.io, screenLoop(s, t), [this](std::exception_ptr) { loopDone = true; });
  }
  void TearDown() override {
    if (!s) return;
    s->k->Close(Error::of("test over"));
    viewerEnd->Close(Error::of("test over"));
    // The loop lets go of the screen's signal before it ends.
    test::eventually([&] { return loopDone.load(); });
    EXPECT_TRUE(loopDone);
  }

  int frameEnds() {
    auto f = log->all();
    return static_cast<int>(std::count_if(f.begin(), f.end(), [](const Seen& e) { return e.kind == msgFrameEnd; }));
  }
  bool waitFor(std::function<bool()> cond, Clock::duration limit = 30s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }
  // Tile records that arrived after `since`.
  std::vector<std::array<int, 4>> recordsAfter(Clock::time_point since) {
    std::vector<std::array<int, 4>> out;
    for (const auto& e : log->all())
      if (e.at > since && e.kind == msgTiles) out.push_back(e.rec);
    return out;
  }

  test::IoFixture io;
  timedScreen screen{640, 480};
  std::shared_ptr<hostSession> s;
  std::shared_ptr<conn> viewerEnd;
  std::shared_ptr<viewLog> log = std::make_shared<viewLog>();
  std::atomic<bool> loopDone{false};
};

hostTiming quietTiming(Clock::duration pace) {
  hostTiming t;
  t.pace = pace;
  t.screenCheck = 30s;  // out of the way unless a test wants it
  return t;
}

TEST_F(ScreenLoop, AChangeAfterQuietStartsAtOnceAndTheNextWaitsForThePace) {
  // A long pace, so that "at once" and "at the next pace" are far apart
  // even on a loaded machine.
  const auto pace = 2s;
  start(quietTiming(pace));
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 1; }));
  std::this_thread::sleep_for(pace + 100ms);

  auto before = screen.starts().size();
  auto paintedA = Clock::now();
  screen.fill(Rect{10, 10, 20, 20}, 0xff0000);
  ASSERT_TRUE(waitFor([&] { return screen.starts().size() > before; }));
  auto startA = screen.starts()[before];
  // A polling loop would have looked again only a pace after its last look.
  EXPECT_LT(startA - paintedA, pace / 2);

  // The second change comes while the first is on its way: its cycle keeps
  // the pace from the first one's start.
  std::this_thread::sleep_for(10ms);
  screen.fill(Rect{300, 300, 310, 310}, 0x00ff00);
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 3; }));
  auto starts = screen.starts();
  ASSERT_EQ(starts.size(), before + 2);
  // The loop paces its cycles' starts; the grabs it times here start a
  // hand-over to the blocking pool later, which a loaded machine can make
  // longer for the first than for the second. A cycle that did not wait
  // would start within a few milliseconds.
  EXPECT_GE(starts[before + 1] - startA, pace * 3 / 4);
  EXPECT_EQ(recordsAfter(paintedA), (std::vector<std::array<int, 4>>{{0, 0, 64, 64}, {256, 256, 64, 64}}));
}

TEST_F(ScreenLoop, AnIdleStreamLooksOnlyOnTheSafetyTick) {
  hostTiming t = quietTiming(20ms);
  t.screenCheck = 300ms;
  start(t);
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 1; }));
  auto looks0 = screen.starts().size();
  std::this_thread::sleep_for(1s);
  auto looks = screen.starts().size() - looks0;
  // At most one look per tick (a polling loop makes about fifty here), and
  // nothing goes out for an unchanged screen.
  EXPECT_GE(looks, 1u);
  EXPECT_LE(looks, 5u);
  EXPECT_EQ(frameEnds(), 1);

  // A change the platform did not report is found by the next tick, alone.
  auto painted = Clock::now();
  screen.fillUnseen(Rect{400, 100, 410, 110}, 0x0000ff);
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 2; }));
  EXPECT_EQ(recordsAfter(painted), (std::vector<std::array<int, 4>>{{384, 64, 64, 64}}));
}

TEST_F(ScreenLoop, PollingStaysSelectable) {
  hostTiming t = quietTiming(20ms);
  t.pollScreen = true;
  start(t);
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 1; }));
  auto looks0 = screen.starts().size();
  std::this_thread::sleep_for(1s);
  EXPECT_GE(screen.starts().size() - looks0, 10u);
  EXPECT_EQ(frameEnds(), 1);
}

TEST_F(ScreenLoop, TheSharpRefreshStillComesAfterTenCyclesOfQuiet) {
  // Noise at quality 55: the first (full) update is large and degraded.
  std::vector<std::uint8_t> noise(640 * 480 * 4);
  std::mt19937 rng(3);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  screen.blit(0, 0, noise.data(), 640, 480, 640 * 4, PixelFormat::rgbx);
  const auto pace = 30ms;
  hostTiming t = quietTiming(pace);
  t.rules.steerAbove = std::size_t(1) << 30;  // the quick acks here would raise the quality
  start(t, 55);
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 2; }));
  auto starts = screen.starts();
  ASSERT_EQ(starts.size(), 2u);
  // Ten cycles' worth of quiet, counted from the degraded update.
  EXPECT_GE(starts[1] - starts[0], 10 * pace);
  EXPECT_EQ(recordsAfter(starts[1]), (std::vector<std::array<int, 4>>{{0, 0, 640, 480}}));
  EXPECT_EQ(s->quality.load(), 55);
  // Sharp again: nothing more is due.
  std::this_thread::sleep_for(30 * pace);
  EXPECT_EQ(frameEnds(), 2);
}

TEST_F(ScreenLoop, RequestsEndTheWait) {
  screen.setDisplays({Rect{0, 0, 320, 480}, Rect{320, 0, 640, 480}});
  hostTiming t = quietTiming(20ms);
  start(t);
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 1; }));
  std::this_thread::sleep_for(200ms);

  // Far sooner than the (long) safety tick: each request is served when the
  // stream reads it, without any change on the screen.
  auto asked = Clock::now();
  s->askDisplay(1);
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 2; }, t.screenCheck / 4));
  auto f = log->all();
  auto screenMsg = std::find_if(f.begin(), f.end(), [&](const Seen& e) { return e.at > asked && e.kind == msgScreen; });
  EXPECT_NE(screenMsg, f.end());
  EXPECT_EQ(recordsAfter(asked), (std::vector<std::array<int, 4>>{{0, 0, 320, 480}}));

  std::this_thread::sleep_for(200ms);
  asked = Clock::now();
  s->askRefresh();
  ASSERT_TRUE(waitFor([&] { return frameEnds() == 3; }, t.screenCheck / 4));
  EXPECT_EQ(recordsAfter(asked), (std::vector<std::array<int, 4>>{{0, 0, 320, 480}}));
}

}  // namespace
