// The viewer's side of the session's later message kinds, against a bare
// host played by the test: how a session ends ("user", "peer", "lost") and
// whether it may reconnect by itself, chat and notices from the host, and
// the quality choice and chat it sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/app.h"
#include "log/log.h"
#include "network/direct.h"
#include "platform/shell.h"
#include "stream/tcp.h"
#include "proto/conn.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "testutil.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

viewerTiming quick() {
  viewerTiming t;
  t.dial = 2s;
  t.answer = 3s;
  t.read = 3s;
  t.ping = 200ms;
  t.byeLinger = 20ms;
  return t;
}

// Takes one caller, reads its hello and admits it as a host of system os;
// the hello's password (and its system in viewerOS).
awaitable<std::string> admitOne(ListenerPtr l, std::shared_ptr<conn>* out, std::string os = {},
                                std::string* viewerOS = nullptr) {
  auto c = co_await l->accept();
  if (!c.ok()) co_return std::string("accept failed");
  auto k = newConn(c.value);
  auto f = co_await k->Read();
  if (!f.ok() || f.value.kind != msgHello) co_return std::string("no hello");
  auto hello = decode<helloMsg>(std::span<const std::uint8_t>(f.value.body));
  helloOK ok{64, 64, "bare host", 1, 0};
  ok.OS = os;
  co_await k->SendJSON(msgHelloOK, encode(ok));
  if (viewerOS) *viewerOS = hello.value.OS;
  *out = k;
  co_return hello.value.Pass;
}

// The next "J" event of the session whose "t" is `type`, skipping others.
awaitable<nlohmann::json> nextEvent(viewSession& s, std::string type) {
  for (;;) {
    auto r = co_await receiveFor(s.events, 3s);
    if (r.why != Wake::item) co_return nlohmann::json();
    if (r.item->tag != 'J') continue;
    auto j = nlohmann::json::parse(std::string(r.item->body.begin(), r.item->body.end()), nullptr, false);
    if (j.is_object() && j.value("t", "") == type) co_return j;
  }
}

// The next frame of `kind` from the viewer, skipping pings and refreshes.
awaitable<Frame> nextFrom(std::shared_ptr<conn> k, std::uint8_t kind) {
  for (;;) {
    k->stream().setReadDeadline(Clock::now() + 3s);
    auto f = co_await k->Read();
    if (!f.ok()) co_return Frame{};
    if (f.value.kind == kind) co_return f.value;
  }
}

bool waitUntil(const std::function<bool()>& cond) {
  auto end = Clock::now() + 5s;
  while (!cond() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return cond();
}

class BareHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("yarvo-viewend-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    logOpen((dir / "yarvo.log").string());
    app = std::make_unique<App>(dir.string(), loadConfig(dir.string()));
    app->net = newDirectNet(io.ex(), "0");
    v = std::make_unique<viewer>(*app, Platform{}, quick());
    v->setDownloads((dir / "downloads").string());
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener = l.value;
  }
  void TearDown() override {
    io.run(v->disconnect());
    listener->close();
    io.run(sleepFor(50ms));
    fs::remove_all(dir);
  }

  // Connects the viewer with pass to a host of system os; the host's end of the session.
  std::shared_ptr<conn> connect(std::string pass, std::string os = {}, std::string* viewerOS = nullptr) {
    return io.run([](viewer* v, ListenerPtr l, std::string pass, std::string os,
                     std::string* viewerOS) -> awaitable<std::shared_ptr<conn>> {
      auto ex = co_await asio::this_coro::executor;
      auto k = std::make_shared<std::shared_ptr<conn>>();
      auto got = std::make_shared<std::string>();
      auto done = std::make_shared<Signal>(ex);
      spawnDetached(ex, [](ListenerPtr l, std::shared_ptr<std::shared_ptr<conn>> k, std::shared_ptr<std::string> got,
                           std::shared_ptr<Signal> done, std::string os, std::string* viewerOS) -> awaitable<void> {
        *got = co_await admitOne(l, k.get(), os, viewerOS);
        done->fire();
      }(l, k, got, done, os, viewerOS));
      auto err = co_await v->connect(l->addr(), pass);
      EXPECT_FALSE(err) << err.message();
      co_await done->wait();
      EXPECT_EQ(*got, pass);
      co_return *k;
    }(v.get(), listener, std::move(pass), std::move(os), viewerOS));
  }

  test::IoFixture io;
  fs::path dir;
  std::unique_ptr<App> app;
  std::unique_ptr<viewer> v;
  ListenerPtr listener;
};

}  // namespace

TEST_F(BareHost, EachEndHasItsKindAndOnlyALostOneWithAPasswordRetries) {
  struct Case {
    const char* name;
    std::string pass;
    int how;  // 0 the host says bye, 1 the link drops, 2 this side ends it
    const char* kind;
    bool retry;
  } cases[] = {
      {"bye", "pw", 0, "peer", false},
      {"drop after an accepted request", "", 1, "lost", false},
      {"our own end", "pw", 2, "user", false},
      {"drop with a password", "pw", 1, "lost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = connect(c.pass);
    ASSERT_TRUE(k);
    auto s = v->current();
    ASSERT_TRUE(s);
    auto end = io.run([](viewer* v, std::shared_ptr<viewSession> s, std::shared_ptr<conn> k, int how)
                          -> awaitable<nlohmann::json> {
      if (how == 0) co_await k->Send(msgBye, std::string_view("host ended the session"));
      if (how == 1) k->Close(Error::of("cut"));
      if (how == 2) co_await v->disconnect();
      co_return co_await nextEvent(*s, "end");
    }(v.get(), s, k, c.how));
    EXPECT_EQ(end["kind"], c.kind);
    EXPECT_EQ(end["retry"], c.retry);
    auto last = v->lastEnded();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, c.kind);
    EXPECT_EQ(last->retry, c.retry);
    EXPECT_EQ(v->canReconnect(), c.retry);
    k->Close(Error::none());
    EXPECT_TRUE(waitUntil([&] { return !v->current(); }));
  }
  // The lost session's password is offered again.
  auto again = io.run([](viewer* v, ListenerPtr l) -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto k = std::make_shared<std::shared_ptr<conn>>();
    auto got = std::make_shared<std::string>();
    auto done = std::make_shared<Signal>(ex);
    spawnDetached(ex, [](ListenerPtr l, std::shared_ptr<std::shared_ptr<conn>> k, std::shared_ptr<std::string> got,
                         std::shared_ptr<Signal> done) -> awaitable<void> {
      *got = co_await admitOne(l, k.get());
      done->fire();
    }(l, k, got, done));
    auto err = co_await v->reconnect();
    EXPECT_FALSE(err) << err.message();
    co_await done->wait();
    co_return *got;
  }(v.get(), listener));
  EXPECT_EQ(again, "pw");
}

TEST_F(BareHost, ChatNoticesAndTheQualityChoice) {
  auto k = connect("pw");
  ASSERT_TRUE(k);
  auto s = v->current();
  ASSERT_TRUE(s);
  io.run([](viewer* v, std::shared_ptr<viewSession> s, std::shared_ptr<conn> k) -> awaitable<void> {
    co_await k->Send(msgChat, std::string_view("hey\x01 <you>"));
    auto chat = co_await nextEvent(*s, "chat");
    EXPECT_EQ(chat["text"], "hey <you>");
    co_await k->Send(msgRefused, std::string_view("Ctrl+Alt+Del cannot be sent to this PC."));
    auto notice = co_await nextEvent(*s, "notice");
    EXPECT_EQ(notice["text"], "Ctrl+Alt+Del cannot be sent to this PC.");

    EXPECT_FALSE(co_await v->setQuality(1));
    auto q = co_await nextFrom(k, msgQuality);
    EXPECT_EQ(q.body, Bytes{1});
    EXPECT_TRUE(co_await v->setQuality(3));
    EXPECT_FALSE(co_await v->sendChat("yo"));
    auto m = co_await nextFrom(k, msgChat);
    EXPECT_EQ(std::string(m.body.begin(), m.body.end()), "yo");
    EXPECT_TRUE(co_await v->sendChat(std::string(kMaxChat + 1, 'y')));
    auto list = s->chat.list();
    EXPECT_EQ(list.size(), 2u);
    if (list.size() == 2) {
      EXPECT_EQ(list[0]["mine"], false);
      EXPECT_EQ(list[1]["mine"], true);
    }
  }(v.get(), s, k));
}

// The host's system from its hello is what the Keys menu names the key by;
// an older host says nothing, and an older viewer neither reads nor tells it.
TEST_F(BareHost, TheHostsSystemComesFromItsHello) {
  struct {
    const char* os;
    bool oldViewer;
    const char* kept;
  } cases[] = {{"windows", false, "windows"}, {"linux", false, "linux"}, {"", false, ""}, {"linux", true, ""}};
  for (const auto& c : cases) {
    auto t = quick();
    if (c.oldViewer) t.features = peerFeatures::oldest();
    v = std::make_unique<viewer>(*app, Platform{}, t);
    std::string told = "unset";
    auto k = connect("pw", c.os, &told);
    ASSERT_TRUE(k) << c.os;
    auto s = v->current();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->peerOS, c.kept) << c.os << (c.oldViewer ? " to an older viewer" : "");
    EXPECT_EQ(told, c.oldViewer ? std::string() : std::string(platformName()));
    io.run(v->disconnect());
    // Its read loop's last step; only then may the next case replace it.
    ASSERT_TRUE(waitUntil([&] { return v->lastEnded().has_value(); }));
  }
}

// An older viewer neither reads nor sends the kinds it does not know, and
// still shows what its user typed.
TEST_F(BareHost, AnOlderViewerLeavesTheNewerKindsAlone) {
  auto t = quick();
  t.features = peerFeatures::oldest();
  v = std::make_unique<viewer>(*app, Platform{}, t);
  v->setDownloads((dir / "downloads").string());
  auto k = connect("pw");
  ASSERT_TRUE(k);
  auto s = v->current();
  ASSERT_TRUE(s);
  io.run([](viewer* v, std::shared_ptr<viewSession> s, std::shared_ptr<conn> k) -> awaitable<void> {
    co_await k->Send(msgChat, std::string_view("hey"));
    co_await k->Send(msgRefused, std::string_view("a notice after it"));
    for (;;) {
      auto r = co_await receiveFor(s->events, 3s);
      if (r.why != Wake::item) {
        ADD_FAILURE() << "no notice";
        break;
      }
      if (r.item->tag != 'J') continue;
      auto j = nlohmann::json::parse(std::string(r.item->body.begin(), r.item->body.end()), nullptr, false);
      EXPECT_NE(j.value("t", ""), "chat");
      if (j.value("t", "") == "notice") break;
    }
    EXPECT_FALSE(co_await v->setQuality(1));
    EXPECT_FALSE(co_await v->sendChat("yo"));
    EXPECT_EQ(s->chat.list().size(), 1u);
    co_await v->disconnect();
    for (;;) {
      auto f = co_await k->Read();
      if (!f.ok()) break;
      EXPECT_NE(f.value.kind, msgChat);
      EXPECT_NE(f.value.kind, msgQuality);
    }
  }(v.get(), s, k));
}
