// Our sessions against the reference yamux library (Debian's Go package),
// built here with Debian's Go and run as the peer, in both roles.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "stream/tcp.h"
#include "testutil.h"
#include "yamux/yamux.h"

extern char** environ;

namespace yarvo::yamux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

fs::path peerDir, peerBin;

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 % 251); }

awaitable<std::string> readAll(Stream& s) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = co_await s.readSome(asio::buffer(buf));
    if (!r.ok()) break;
    out.append(buf, r.value);
  }
  co_return out;
}

// Echoes every stream the peer opens, until the session ends.
awaitable<void> echoAll(std::shared_ptr<session> sess) {
  for (;;) {
    auto st = co_await sess->accept();
    if (!st.ok()) co_return;
    spawnDetached(co_await asio::this_coro::executor, [](StreamPtr s) -> awaitable<void> {
      char buf[16384];
      for (;;) {
        auto r = co_await s->readSome(asio::buffer(buf));
        if (!r.ok() || co_await s->writeAll(asio::buffer(buf, r.value))) break;
      }
      s->close();
    }(st.value));
  }
}

class Interop : public ::testing::TestWithParam<bool> {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/yarvo-yamux-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    peerDir = tmpl;
    peerBin = peerDir / "peer";
    std::string cmd = "cd " + peerDir.string() + " && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" +
                      (peerDir / "cache").string() + " GOFLAGS= go build -o " + peerBin.string() + " " +
                      YAMUX_PEER_SRC;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "building the Go peer failed (golang-go and "
                                              "golang-github-hashicorp-yamux-dev, see scripts/setup.sh)";
  }
  static void TearDownTestSuite() { fs::remove_all(peerDir); }

  void TearDown() override {
    if (sess) {
      // Ended before the fixture's context goes, so no task of it is left
      // parked on a stream.
      sess->close();
      io.run([](std::shared_ptr<session> s) -> awaitable<void> { co_await sleepOr(5s, s->done()); }(sess));
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts the Go peer in the other role and our session over its connection.
  void connect(config c, std::vector<std::string> extra = {}) {
    c.client = GetParam();
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.err.message();
    std::vector<std::string> args{peerBin.string(), "-addr", l.value->addr()};
    if (!c.client) args.push_back("-client");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    auto t = io.run(l.value->accept());
    ASSERT_TRUE(t.ok()) << t.err.message();
    sess = session::start(t.value, c);
  }

  awaitable<StreamPtr> command(std::string cmd) {
    auto st = co_await sess->open();
    EXPECT_TRUE(st.ok()) << st.err.message();
    if (!st.ok()) co_return nullptr;
    EXPECT_FALSE(co_await st.value->writeAll(asio::buffer(cmd)));
    co_return st.value;
  }

  // One thread, as each of the program's I/O contexts has: the session's
  // races of a timer against a signal (the keep-alive's wait for its pong)
  // are not safe on a context that several threads run.
  test::IoFixture io;
  std::shared_ptr<session> sess;
  pid_t pid = -1;
};

// Many streams at once each way, each half closed by its writer while the
// echo still comes back.
TEST_P(Interop, ManyStreamsBothWaysWithHalfClose) {
  connect({});
  spawnDetached(io.ex(), echoAll(sess));
  io.run([](Interop* t) -> awaitable<void> {
    constexpr int kStreams = 40;
    std::string want;
    for (int i = 0; i < 10000; ++i) want += "abcdefghij";
    auto ex = co_await asio::this_coro::executor;
    Channel<std::string> got(ex, kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await t->command("E");
      CO_ASSERT_TRUE(s);
      spawnDetached(ex, [](StreamPtr s, const std::string& want, Channel<std::string>& got) -> awaitable<void> {
        co_await s->writeAll(asio::buffer(want));
        s->close();
        co_await got.send(co_await readAll(*s));
      }(s, want, got));
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ((co_await got.receive()).value_or("").size(), want.size());
    // The peer opens as many towards our echo.
    auto ctl = co_await t->command("O\0\0\0\x28"s);
    CO_ASSERT_TRUE(ctl);
    EXPECT_EQ(co_await readAll(*ctl), "O:ok");
  }(this));
  EXPECT_FALSE(sess->closed());
}

// 64 MiB each way at once with both windows at their limit: each side
// starts reading late, so the other's writes stop at the window and go on
// as it drains.
TEST_P(Interop, BulkBothWaysThroughFullWindows) {
  connect({}, {"-window", std::to_string(1 << 20)});
  io.run(
      [](Interop* t) -> awaitable<void> {
        constexpr std::uint64_t n = 64ull << 20;
        std::string head = "B";
        for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>(n >> (8 * i)));
        auto s = co_await t->command(head);
        CO_ASSERT_TRUE(s);
        auto ex = co_await asio::this_coro::executor;
        spawnDetached(ex, [](StreamPtr s) -> awaitable<void> {
          std::vector<std::uint8_t> buf(65536);
          for (std::uint64_t sent = 0; sent < n;) {
            std::size_t m = std::min<std::uint64_t>(buf.size(), n - sent);
            for (std::size_t j = 0; j < m; ++j) buf[j] = pattern(sent + j);
            if (co_await s->writeAll(asio::buffer(buf.data(), m))) co_return;
            sent += m;
          }
        }(s));
        co_await sleepFor(300ms);
        std::vector<std::uint8_t> buf(65536);
        std::uint64_t got = 0;
        bool same = true;
        while (got < n) {
          auto r = co_await s->readSome(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), n - got)));
          CO_ASSERT_TRUE(r.ok());
          for (std::size_t j = 0; j < r.value; ++j) same = same && buf[j] == pattern(got + j);
          got += r.value;
        }
        EXPECT_TRUE(same);
        EXPECT_EQ(co_await readAll(*s), "Y");  // the peer's own check of what we sent
      }(this),
      120s);
}

// Our reset reaches the peer as its library's reset; the peer vanishing
// ends our session and fails what waits on it.
TEST_P(Interop, ResetAndVanishingPeer) {
  connect({});
  io.run([](Interop* t) -> awaitable<void> {
    std::array<char, 4> small{};
    auto s = co_await t->command("R");
    CO_ASSERT_TRUE(s);
    co_await sleepFor(50ms);
    reset(*s);
    auto back = co_await t->sess->accept();
    CO_ASSERT_TRUE(back.ok());
    EXPECT_EQ(co_await readAll(*back.value), "R:connection reset");
    auto r = co_await s->readSome(asio::buffer(small));
    EXPECT_FALSE(r.ok());

    auto waiting = co_await t->command("E");
    CO_ASSERT_TRUE(waiting);
    co_await t->command("X");
    auto w = co_await waiting->readSome(asio::buffer(small));
    EXPECT_FALSE(w.ok());
    co_await t->sess->done().wait();
    EXPECT_FALSE((co_await t->sess->open()).ok());
  }(this));
}

// Both sides' keep-alives are answered on an idle session; a peer that
// stops answering (stopped, its socket still open) ends ours.
// Pings go every 100ms; an answer may take up to 2s either way, since a
// loaded machine can leave either process unscheduled for a good part of a
// second. The idle time outlasts that, so a ping left unanswered early on
// would already have ended the session.
TEST_P(Interop, KeepAlive) {
  connect({.keepAlive = 100ms, .writeTimeout = 2s}, {"-keepalive", "100ms", "-timeout", "2s"});
  io.run([](Interop* t) -> awaitable<void> {
    co_await sleepFor(3s);
    auto s = co_await t->command("E");
    CO_ASSERT_TRUE(s);
    co_await s->writeAll(asio::buffer("still here", 10));
    s->close();
    EXPECT_EQ(co_await readAll(*s), "still here");
    kill(t->pid, SIGSTOP);
    bool ended = co_await sleepOr(15s, t->sess->done());
    kill(t->pid, SIGCONT);
    EXPECT_TRUE(ended);
    EXPECT_EQ(t->sess->err().kind(), errKind::timeout) << t->sess->err().message();
  }(this));
}

INSTANTIATE_TEST_SUITE_P(Roles, Interop, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "WeAreClient" : "WeAreServer"; });

}  // namespace
}  // namespace yarvo::yamux
