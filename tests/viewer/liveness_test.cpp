// The viewer's side of "pong" against a bare host played by the test: a
// host that froze is lost in the quick time, the wait grows with a slow
// link's round trip, a host from before caps keeps the old timing, and the
// retry after a lost session says what became of the other PC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/app.h"
#include "log/log.h"
#include "network/direct.h"
#include "proto/caps.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "proto/pinger.h"
#include "stream/tcp.h"
#include "testutil.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

viewerTiming quick() {
  viewerTiming t;
  t.dial = 2s;
  t.answer = 1s;
  t.read = 3s;
  t.ping = 150ms;
  t.byeLinger = 20ms;
  t.live = {.quiet = 50ms, .lost = 600ms};
  return t;
}

// Takes one caller, reads its hello and admits it with the caps given.
awaitable<helloMsg> admitOne(ListenerPtr l, std::vector<std::string> caps, std::shared_ptr<conn>* out) {
  auto c = co_await l->accept();
  if (!c.ok()) co_return helloMsg{};
  auto k = newConn(c.value);
  auto f = co_await k->Read();
  if (!f.ok() || f.value.kind != msgHello) co_return helloMsg{};
  auto hello = decode<helloMsg>(std::span<const std::uint8_t>(f.value.body));
  helloOK ok{64, 64, "bare host", 1, 0};
  ok.Caps = std::move(caps);
  co_await k->SendJSON(msgHelloOK, encode(ok));
  *out = k;
  co_return hello.value;
}

// The next frame of `kind` from the viewer; fails the test on any pong.
awaitable<bool> waitFor(std::shared_ptr<conn> k, std::uint8_t kind) {
  for (;;) {
    k->stream().setReadDeadline(Clock::now() + 3s);
    auto f = co_await k->Read();
    if (!f.ok()) co_return false;
    if (f.value.kind == msgPong && kind != msgPong) ADD_FAILURE() << "a pong nobody asked for";
    if (f.value.kind == kind) co_return true;
  }
}

awaitable<nlohmann::json> endEvent(viewSession& s) {
  for (;;) {
    auto r = co_await receiveFor(s.events, 5s);
    if (r.why != Wake::item) co_return nlohmann::json();
    if (r.item->tag != 'J') continue;
    auto j = nlohmann::json::parse(std::string(r.item->body.begin(), r.item->body.end()), nullptr, false);
    if (j.is_object() && j.value("t", "") == "end") co_return j;
  }
}

class ViewerLiveness : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("yarvo-viewlive-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    logOpen((dir / "yarvo.log").string());
    app = std::make_unique<App>(dir.string(), loadConfig(dir.string()));
    app->net = newDirectNet(io.ex(), "0");
    v = std::make_unique<viewer>(*app, Platform{}, quick());
    v->setDownloads((dir / "downloads").string());
  }
  void TearDown() override {
    io.run(v->disconnect());
    io.run(sleepFor(50ms));
    fs::remove_all(dir);
  }

  ListenerPtr listen() {
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    return l.value;
  }

  // Connects the viewer to a bare host on l that lists caps; the host's
  // end of the session and the viewer's hello.
  std::pair<std::shared_ptr<conn>, helloMsg> connect(ListenerPtr l, std::vector<std::string> caps) {
    return io.run([](viewer* v, ListenerPtr l, std::vector<std::string> caps)
                      -> awaitable<std::pair<std::shared_ptr<conn>, helloMsg>> {
      auto ex = co_await asio::this_coro::executor;
      auto k = std::make_shared<std::shared_ptr<conn>>();
      auto hello = std::make_shared<helloMsg>();
      auto done = std::make_shared<Signal>(ex);
      spawnDetached(ex, [](ListenerPtr l, std::vector<std::string> caps, std::shared_ptr<std::shared_ptr<conn>> k,
                           std::shared_ptr<helloMsg> hello, std::shared_ptr<Signal> done) -> awaitable<void> {
        *hello = co_await admitOne(l, std::move(caps), k.get());
        done->fire();
      }(l, std::move(caps), k, hello, done));
      auto err = co_await v->connect(l->addr(), "pw");
      EXPECT_FALSE(err) << err.message();
      co_await done->wait();
      co_return std::pair{*k, *hello};
    }(v.get(), l, std::move(caps)));
  }

  test::IoFixture io;
  fs::path dir;
  std::unique_ptr<App> app;
  std::unique_ptr<viewer> v;
};

}  // namespace

TEST_F(ViewerLiveness, AFrozenHostIsLostAndTheRetrySaysWhatBecameOfIt) {
  // How the PC behind the ID meets the retry.
  enum class meet { gone, silent, refusesWithText, refusesBare };
  struct Case {
    const char* name;
    meet how;
    std::string want;
  } cases[] = {
      {"nobody listens any more", meet::gone, kRetryOffline},
      {"it takes the call and says nothing", meet::silent, kRetryNoAnswer},
      {"it refuses with a sentence", meet::refusesWithText, "Reconnecting did not work: Wrong password."},
      {"it refuses without one", meet::refusesBare, kRetryRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = listen();
    auto [k, hello] = connect(l, {"pong"});
    ASSERT_TRUE(k);
    EXPECT_NE(std::find(hello.Caps.begin(), hello.Caps.end(), "pong"), hello.Caps.end());
    auto s = v->current();
    ASSERT_TRUE(s);
    // The host froze: the viewer asks once things go quiet, hears nothing
    // and gives the session up as lost.
    auto end = io.run([](std::shared_ptr<viewSession> s, std::shared_ptr<conn> k) -> awaitable<nlohmann::json> {
      EXPECT_TRUE(co_await waitFor(k, msgPing));
      co_return co_await endEvent(*s);
    }(s, k));
    EXPECT_EQ(end["kind"], "lost");
    EXPECT_EQ(end["reason"], kLost);
    EXPECT_TRUE(end["retry"]);

    if (c.how == meet::gone) l->close();
    auto err = io.run([](viewer* v, ListenerPtr l, meet how) -> awaitable<Error> {
      auto ex = co_await asio::this_coro::executor;
      auto held = std::make_shared<std::shared_ptr<conn>>();
      if (how != meet::gone) {
        spawnDetached(ex, [](ListenerPtr l, meet how, std::shared_ptr<std::shared_ptr<conn>> held) -> awaitable<void> {
          auto a = co_await l->accept();
          if (!a.ok()) co_return;
          auto k = newConn(a.value);
          *held = k;
          (void)co_await k->Read();
          if (how == meet::refusesWithText) co_await k->Send(msgRefused, std::string_view("Wrong password."));
          if (how == meet::refusesBare) co_await k->Send(msgRefused, std::string_view());
        }(l, how, held));
      }
      auto err = co_await v->reconnect();
      if (*held) (*held)->Close(Error::none());
      co_return err;
    }(v.get(), l, c.how));
    EXPECT_EQ(err.message(), c.want);
    k->Close(Error::none());
    l->close();
  }
}

TEST_F(ViewerLiveness, TheWaitGrowsWithTheMeasuredRoundTrip) {
  auto t = quick();
  t.live.lost = 1s;
  v = std::make_unique<viewer>(*app, Platform{}, t);
  v->setDownloads((dir / "downloads").string());
  auto l = listen();
  auto [k, hello] = connect(l, {"pong"});
  ASSERT_TRUE(k);
  auto s = v->current();
  ASSERT_TRUE(s);
  constexpr auto slow = 300ms;  // well under the 1 s floor, so the first ping is answered in time
  io.run([](std::shared_ptr<viewSession> s, std::shared_ptr<conn> k, Clock::duration slow) -> awaitable<void> {
    CO_ASSERT_TRUE(co_await waitFor(k, msgPing));
    co_await sleepFor(slow);
    co_await k->Send(msgPong, std::string_view{});
    auto answered = Clock::now();
    // From here the host is silent: four such round trips are more than the
    // floor, and the viewer waits them out.
    auto end = co_await endEvent(*s);
    EXPECT_EQ(end["kind"], "lost");
    EXPECT_GE(Clock::now() - answered, 4 * slow);
  }(s, k, slow));
  k->Close(Error::none());
  l->close();
}

TEST_F(ViewerLiveness, AHostWithoutCapsKeepsTheSessionOnTheOldTiming) {
  auto l = listen();
  auto [k, hello] = connect(l, {});
  ASSERT_TRUE(k);
  auto s = v->current();
  ASSERT_TRUE(s);
  io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
    // The older host's ping gets no pong; the viewer's steady pings go on
    // past the quick rule's whole wait.
    co_await k->Send(msgPing, std::string_view{});
    for (int i = 0; i < 5; ++i) CO_ASSERT_TRUE(co_await waitFor(k, msgPing));
  }(k));
  EXPECT_EQ(v->current(), s);
  EXPECT_EQ(s->ended(), "");
  k->Close(Error::none());
  l->close();
}
