// A real host on loopback, spoken to through bare connections from several
// source addresses (all of 127/8 is loopback), with the password check
// replaced by a counting one that takes a little while, as a key derivation
// does, so attempts really overlap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "host/host.h"
#include "log/log.h"
#include "stream/mem_pipe.h"
#include "stream/tcp.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRight = "right-pass";
constexpr const char* kLocked = "Too many wrong passwords. Try again in 5 minutes.";

hostTiming quick() {
  hostTiming t;
  t.hello = 5s;
  t.read = 3s;
  t.ask = 300ms;
  t.refuseLinger = 20ms;
  t.byeLinger = 20ms;
  t.ping = 1s;
  t.acceptRetry = 50ms;
  t.pace = 5ms;
  t.ackWait = 250ms;
  t.pcEvery = 1min;  // a crowd gets no second round within a test
  return t;
}

struct Answer {
  std::uint8_t kind = 0;
  std::string body;
};

// Dials the host from a given loopback address.
awaitable<std::shared_ptr<conn>> dialFrom(std::string from, std::string to) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto colon = to.rfind(':');
  asio::ip::tcp::endpoint dst(asio::ip::make_address(to.substr(0, colon)),
                              static_cast<unsigned short>(std::stoi(to.substr(colon + 1))));
  error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (!ec) s.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) co_return nullptr;
  auto [cec] = co_await s.async_connect(dst, useAwait);
  if (cec) co_return nullptr;
  co_return newConn(tcpStreamFromSocket(std::move(s)));
}

awaitable<Answer> answerTo(std::shared_ptr<conn> k, Clock::duration limit = 3s) {
  k->stream().setReadDeadline(Clock::now() + limit);
  auto r = co_await k->Read();
  if (!r.ok()) co_return Answer{0, r.err.message()};
  co_return Answer{r.value.kind, std::string(r.value.body.begin(), r.value.body.end())};
}

awaitable<Error> hello(std::shared_ptr<conn> k, std::string pass) {
  co_return co_await k->SendJSON(msgHello, encode(helloMsg{1, "guest", "111222333", pass}));
}

awaitable<Answer> attempt(std::string from, std::string to, std::string pass) {
  auto k = co_await dialFrom(from, to);
  if (!k) co_return Answer{0, "no dial"};
  co_await hello(k, pass);
  auto a = co_await answerTo(k);
  k->Close(Error::none());
  co_return a;
}

// A caller at `from` as the host's listener would hand it in.
awaitable<Answer> attemptAs(host* h, std::string from, callers where, std::string pass) {
  auto ex = co_await asio::this_coro::executor;
  auto [mine, theirs] = memPipe(ex, from, "127.0.0.1:7400");
  spawnDetached(ex, h->handle(theirs, where));
  auto k = newConn(mine);
  co_await hello(k, pass);
  auto a = co_await answerTo(k);
  k->Close(Error::none());
  co_return a;
}

class Admission : public ::testing::Test {
 protected:
  void start(hostTiming t = quick()) {
    dir = fs::temp_directory_path() / ("yarvo-admit-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dirGone.path = dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    logOpen((dir / "yarvo.log").string());
    app = std::make_unique<App>(dir.string(), loadConfig(dir.string()));
    Platform p;
    p.screen = &screen;
    p.beep = [this] { beeps++; };
    h = std::make_unique<host>(*app, p, t);
    h->setDownloads((dir / "downloads").string());
    h->setPassCheck([this](const std::string& pw) {
      checks++;
      std::this_thread::sleep_for(20ms);
      return pw == kRight;
    });
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener = l.value;
    addr = listener->addr();
    stop = std::make_unique<Signal>(io.ex());
    asio::co_spawn(io.io, h->serve(listener, stop.get()), asio::detached);
  }
  void TearDown() override {
    if (!h) return;
    io.run([](host* h) -> awaitable<void> {
      co_await h->disconnect();
      co_await sleepFor(50ms);
    }(h.get()));
    stop->fire();
    listener->close();
    io.run(sleepFor(50ms));
  }
  std::string log() {
    std::ifstream f(dir / "yarvo.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool waitFor(std::function<bool()> cond, Clock::duration limit = 3s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms))
      if (cond()) return true;
    return cond();
  }

  test::IoFixture io;
  test::removedAtEnd dirGone;
  fs::path dir;
  FakeScreen screen{64, 64};
  std::atomic<int> checks{0}, beeps{0};
  std::unique_ptr<App> app;
  std::unique_ptr<host> h;
  ListenerPtr listener;
  std::string addr;
  std::unique_ptr<Signal> stop;
};

}  // namespace

// Fifty callers from one address, all connected before any says hello, then
// all at once with a wrong password, then the right one.
TEST_F(Admission, ParallelWrongPasswordsFromOneAddressGetFiveChecks) {
  start();
  auto to = addr;
  auto got = io.run([](std::string to) -> awaitable<std::vector<Answer>> {
    std::vector<std::shared_ptr<conn>> ks;
    for (int i = 0; i < 50; ++i) ks.push_back(co_await dialFrom("127.0.0.1", to));
    for (auto& k : ks)
      if (k) co_await hello(k, "wrong");
    auto out = std::make_shared<std::vector<Answer>>(ks.size());
    auto left = std::make_shared<int>(static_cast<int>(ks.size()));
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < ks.size(); ++i)
      spawnDetached(ex, [](std::shared_ptr<conn> k, Answer* a, std::shared_ptr<int> left) -> awaitable<void> {
        *a = k ? co_await answerTo(k, 10s) : Answer{0, "no dial"};
        if (k) k->Close(Error::none());
        --*left;
      }(ks[i], &(*out)[i], left));
    while (*left > 0) co_await sleepFor(10ms);
    out->push_back(co_await attempt("127.0.0.1", to, kRight));
    co_return *out;
  }(to));
  int wrong = 0, locked = 0;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, msgRefused) << got[i].body;
    wrong += got[i].body == "Wrong password.";
    locked += got[i].body == kLocked;
  }
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(locked, 45);
  EXPECT_EQ(got.back().body, kLocked);  // not even the right one gets through now
  EXPECT_EQ(checks.load(), 5);
}

// Thirty addresses, one wrong password each, all at once: twenty are checked
// before the PC-wide limit stops the rest, and the state says so.
TEST_F(Admission, ACrowdOfAddressesIsLimitedForThePC) {
  start();
  auto to = addr;
  auto got = io.run([](std::string to) -> awaitable<std::vector<Answer>> {
    auto out = std::make_shared<std::vector<Answer>>(30);
    auto left = std::make_shared<int>(30);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 30; ++i)
      spawnDetached(ex, [](std::string from, std::string to, Answer* a, std::shared_ptr<int> left) -> awaitable<void> {
        *a = co_await attempt(from, to, "wrong");
        --*left;
      }("127.0.0." + std::to_string(i + 2), to, &(*out)[i], left));
    while (*left > 0) co_await sleepFor(10ms);
    // A caller with the right password is held to the same limit.
    out->push_back(co_await attempt("127.0.0.200", to, kRight));
    co_return *out;
  }(to));
  int wrong = 0, locked = 0;
  for (auto& a : got) {
    wrong += a.body == "Wrong password.";
    locked += a.body == kLocked;
  }
  EXPECT_EQ(wrong, 20);
  EXPECT_EQ(locked, 11);
  EXPECT_EQ(checks.load(), 20);
  auto g = h->state().guesses;
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->n, 20);
  EXPECT_TRUE(g->limited);
  EXPECT_EQ(g->addrs.size(), 10u);
  for (auto& a : g->addrs) EXPECT_EQ(a.rfind("127.0.0.", 0), 0u) << a;
}

TEST_F(Admission, WaitingConnectionsAreCappedPerAddressAndInAll) {
  auto t = quick();
  t.waitingPerAddr = 4;
  t.waitingTotal = 6;
  start(t);
  auto to = addr;
  io.run([](std::string to) -> awaitable<void> {
    // Four idle from .2 fill its share: a fifth is closed without a word.
    std::vector<std::shared_ptr<conn>> two;
    // Each dial completes before the next starts, so the host takes them in this order.
    for (int i = 0; i < 4; ++i) two.push_back(co_await dialFrom("127.0.0.2", to));
    auto fifth = co_await dialFrom("127.0.0.2", to);
    CO_ASSERT_TRUE(fifth != nullptr);
    auto a = co_await answerTo(fifth, 2s);
    EXPECT_EQ(a.kind, 0);
    EXPECT_EQ(a.body, "EOF");
    // Two from .3 fill the host; a real viewer from .4 still gets in, and
    // the oldest of .2 makes room.
    auto three1 = co_await dialFrom("127.0.0.3", to);
    auto three2 = co_await dialFrom("127.0.0.3", to);
    auto viewer = co_await dialFrom("127.0.0.4", to);
    co_await hello(viewer, kRight);
    EXPECT_EQ((co_await answerTo(viewer)).kind, msgHelloOK);
    EXPECT_EQ((co_await answerTo(two[0], 2s)).body, "EOF");
    // The others are still there and are answered.
    co_await hello(two[1], kRight);
    EXPECT_EQ((co_await answerTo(two[1])).body, "This PC is already in a session.");
    for (auto& k : two) k->Close(Error::none());
    three1->Close(Error::none());
    three2->Close(Error::none());
    viewer->Close(Error::none());
  }(to));
}

TEST_F(Admission, PromptsAreLimitedPerAddress) {
  start();
  auto to = addr;
  io.run([](std::string to) -> awaitable<void> {
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ((co_await attempt("127.0.0.5", to, "")).body, "The other side did not accept.") << i;
    EXPECT_EQ((co_await attempt("127.0.0.5", to, "")).body, "The other side did not accept.");
    // Another address is still asked.
    EXPECT_EQ((co_await attempt("127.0.0.6", to, "")).body, "The other side did not accept.");
  }(to));
  EXPECT_EQ(beeps.load(), 4);  // the fourth from .5 never reached the user
}

// A caller who hangs up while the user is asked: the request goes as soon as
// that is read, and no session is said to have ended. One who stays and sends a
// frame while asked is let in when the user says yes, and the session reads on.
TEST_F(Admission, TheCallerIsReadWhileTheUserIsAsked) {
  auto t = quick();
  t.ask = 30s;
  start(t);
  auto to = addr;
  host* hp = h.get();
  io.run([](std::string to, host* h) -> awaitable<void> {
    auto k = co_await dialFrom("127.0.0.7", to);
    co_await hello(k, "");
    co_await test::becomesTrue([&] { return h->state().pending.has_value(); });
    CO_ASSERT_TRUE(h->state().pending.has_value());
    k->Close(Error::none());
    // Read at once, not at the end of the 30 s the user has to answer.
    EXPECT_TRUE(co_await test::becomesTrue([&] { return !h->state().pending; }, 15s));

    auto k2 = co_await dialFrom("127.0.0.8", to);
    co_await hello(k2, "");
    co_await test::becomesTrue([&] { return h->state().pending.has_value(); });
    co_await k2->Send(msgPing, std::string_view{});
    co_await sleepFor(50ms);
    h->answer(true);
    EXPECT_EQ((co_await answerTo(k2)).kind, msgHelloOK);
    co_await k2->Send(msgBye, std::string_view("viewer left"));
    co_await test::becomesTrue([&] { return !h->state().sess; });
    EXPECT_FALSE(h->state().sess.has_value());
    k2->Close(Error::none());
  }(to, hp));
  EXPECT_TRUE(waitFor([&] { return log().find("session ended: viewer left") != std::string::npos; })) << log();
  EXPECT_EQ(log().find("session ended: "), log().rfind("session ended: "));  // only the one that started
}

// First frames a stranger may not send: each closes the connection unanswered.
TEST_F(Admission, FirstFramesThatEndTheConnection) {
  start();
  auto to = addr;
  struct Case {
    const char* what;
    std::uint8_t hdr[5];
  };
  std::vector<Case> cases = {
      {"not a hello", {msgInput, 0, 0, 0, 2}},
      {"a hello over 64 KiB", {msgHello, 0, 1, 0, 1}},
  };
  for (auto& c : cases) {
    auto a = io.run([](std::string to, const std::uint8_t* hdr) -> awaitable<Answer> {
      auto k = co_await dialFrom("127.0.0.9", to);
      if (!k) co_return Answer{};
      co_await k->stream().writeAll(asio::buffer(hdr, 5));
      co_return co_await answerTo(k, 2s);
    }(to, c.hdr));
    EXPECT_EQ(a.kind, 0) << c.what;
    EXPECT_EQ(a.body, "EOF") << c.what;
  }
}

namespace {
// Accepts fail as they do when the process is out of descriptors.
class failingListener : public Listener {
 public:
  std::atomic<int> calls{0};
  bool throwing = false;
  awaitable<Result<StreamPtr>> accept() override {
    calls++;
    if (throwing) throw std::runtime_error("eventfd_select_interrupter: Too many open files");
    co_return Result<StreamPtr>{nullptr, Error::of("accept: too many open files")};
  }
  void close() override {}
  std::string addr() const override { return "127.0.0.1:1"; }
};
}  // namespace

TEST_F(Admission, AcceptErrorsBackOff) {
  start();
  for (bool throwing : {false, true}) {
    auto l = std::make_shared<failingListener>();
    l->throwing = throwing;
    Signal end(io.ex());
    std::atomic<bool> done{false};
    asio::co_spawn(io.io, h->serve(l, &end), [&](std::exception_ptr e) {
      EXPECT_FALSE(e) << "serve threw";
      done = true;
    });
    std::this_thread::sleep_for(300ms);
    end.fire();
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    // One try per 50 ms retry, not a spin.
    EXPECT_GE(l->calls.load(), 2) << throwing;
    EXPECT_LE(l->calls.load(), 8) << throwing;
  }
}


TEST(CallerGroup, PerAddressV6PrefixAndOverlayNode) {
  struct {
    const char* addr;
    callers from;
    const char* group;
  } cases[] = {
      {"203.0.113.9", callers::anywhere, "203.0.113.9"},
      {"2001:db8:1:2::a", callers::anywhere, "2001:db8:1:2::/64"},
      {"100.64.0.1", callers::anywhere, "100.64.0.1"},
      {"fd7a:115c:a1e0::5", callers::anywhere, "fd7a:115c:a1e0:0::/64"},
      {"fd7a:115c:a1e0::5", callers::overlay, "fd7a:115c:a1e0:0:0:0:0:5"},
      {"100.64.0.1", callers::overlay, "100.64.0.1"},
  };
  for (auto& c : cases) EXPECT_EQ(callerGroup(c.addr, c.from), c.group) << c.addr;
}

// Five wrong passwords lock out the caller's group: from anywhere an IPv6
// /64, on the overlay the node alone (its neighbours in the overlay's /64
// are other PCs).
TEST_F(Admission, LockOutsCountPerAddressGroup) {
  start();
  struct {
    const char* first;
    const char* next;
    callers where;
    const char* nextGets;
  } cases[] = {
      {"[2001:db8:1:2::a]:5", "[2001:db8:1:2:ffff::b]:6", callers::anywhere, kLocked},
      {"[2001:db8:1:2::a]:5", "[2001:db8:1:3::a]:6", callers::anywhere, "Wrong password."},
      {"[fd7a:115c:a1e0::5]:1", "[fd7a:115c:a1e0::6]:1", callers::overlay, "Wrong password."},
      {"100.64.0.1:1", "100.64.0.2:1", callers::overlay, "Wrong password."},
  };
  int wrongs = 0;
  for (auto& c : cases) {
    auto got = io.run([](host* h, std::string first, std::string next, callers where) -> awaitable<std::vector<Answer>> {
      std::vector<Answer> out;
      // The first group may already be locked by the case before.
      for (int i = 0; i < 5; ++i) out.push_back(co_await attemptAs(h, first, where, "wrong"));
      out.push_back(co_await attemptAs(h, first, where, kRight));
      out.push_back(co_await attemptAs(h, next, where, "wrong"));
      co_return out;
    }(h.get(), c.first, c.next, c.where));
    for (auto& a : got) wrongs += a.body == "Wrong password.";
    EXPECT_EQ(got[5].body, kLocked) << c.first;
    EXPECT_EQ(got[6].body, c.nextGets) << c.first << " then " << c.next;
  }
  // Only what was counted was checked.
  EXPECT_EQ(checks.load(), wrongs);
}

TEST(CallerWords, WhatIsProvenThenWhatTheCallerSays) {
  struct {
    const char* proven;
    const char* said;
    const char* want;
  } cases[] = {
      {"ID 938 923 810", "vm", "ID 938 923 810 (someone calling themselves \"vm\")"},
      {"127.0.0.1", "vm", "127.0.0.1 (someone calling themselves \"vm\")"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "  ", "127.0.0.1"},
      {"127.0.0.1", "a\nb\x7f", "127.0.0.1 (someone calling themselves \"a b \")"},
  };
  for (const auto& c : cases) EXPECT_EQ(callerWords(c.proven, c.said), c.want) << c.said;
}

// On the overlay WireGuard has proven which node a caller is: the warning
// names it by its ID. Elsewhere only the address is known. The hello's name
// is never more than what the caller says.
TEST_F(Admission, TheWarningNamesWhoTriedAsFarAsItIsKnown) {
  start();
  h->setNodeIDs([](std::string addr) -> awaitable<std::string> {
    co_return addr == "100.77.7.1" || addr == "127.0.0.5" ? std::string("938923810") : std::string();
  });
  struct {
    const char* from;
    callers where;
    const char* name;
    const char* want;
  } cases[] = {
      {"100.77.7.1:40000", callers::overlay, "vm", "ID 938 923 810 (someone calling themselves \"vm\")"},
      {"100.77.7.2:40000", callers::overlay, "vm", "100.77.7.2 (someone calling themselves \"vm\")"},
      {"127.0.0.5:40000", callers::anywhere, "vm", "127.0.0.5 (someone calling themselves \"vm\")"},
      {"127.0.0.6:40000", callers::anywhere, "", "127.0.0.6"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto a = io.run([](host* h, std::string from, callers where, std::string name) -> awaitable<Answer> {
      auto ex = co_await asio::this_coro::executor;
      auto [mine, theirs] = memPipe(ex, from, "127.0.0.1:7400");
      spawnDetached(ex, h->handle(theirs, where));
      auto k = newConn(mine);
      co_await k->SendJSON(msgHello, encode(helloMsg{1, name, "111222333", "wrong"}));
      auto a = co_await answerTo(k);
      k->Close(Error::none());
      co_return a;
    }(h.get(), c.from, c.where, c.name));
    EXPECT_EQ(a.body, "Wrong password.") << c.from;
    want.insert(want.begin(), c.want);
  }
  auto g = h->state().guesses;
  ASSERT_TRUE(g);
  EXPECT_EQ(g->from, want);
}
