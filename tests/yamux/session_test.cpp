// Our sessions against each other and against raw bytes: the limits and
// time-outs the reference peer cannot be made to show.
#include "testutil.h"
#include "yamux/frame.h"
#include "stream/mem_pipe.h"
#include "yamux/yamux.h"

namespace yarvo::yamux {
namespace {

using namespace std::chrono_literals;

struct Pair {
  test::IoFixture* io = nullptr;
  std::shared_ptr<session> client, server;
  // Both ended before the fixture's context goes, so no task is left
  // parked on a stream.
  ~Pair() {
    client->close();
    server->close();
    io->run([](Pair* p) -> awaitable<void> {
      co_await sleepOr(5s, p->client->done());
      co_await sleepOr(5s, p->server->done());
    }(this));
  }
};

Pair pair(test::IoFixture& io, config cc = {}, config sc = {}) {
  auto [a, b] = memPipe(io.ex());
  cc.client = true;
  sc.client = false;
  return {&io, session::start(a, cc), session::start(b, sc)};
}

// Opens a stream from the client and accepts it on the server.
awaitable<std::pair<StreamPtr, StreamPtr>> openPair(Pair& p) {
  auto ex = co_await asio::this_coro::executor;
  Channel<StreamPtr> opened(ex, 1);
  spawnDetached(ex, [](std::shared_ptr<session> c, Channel<StreamPtr>& out) -> awaitable<void> {
    co_await out.send((co_await c->open()).value);
  }(p.client, opened));
  auto s = co_await p.server->accept();
  auto c = co_await opened.receive();
  co_return std::pair{c.value_or(nullptr), s.value};
}

// Beyond the backlog a new stream is refused at once; those within it
// complete when accepted.
TEST(Session, AcceptBacklogRefusesBeyondIt) {
  test::IoFixture io;
  auto p = pair(io, {}, {.acceptBacklog = 2});
  io.run([](Pair& p) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<Error> opened(ex, 3);
    for (int i = 0; i < 3; ++i)
      spawnDetached(ex, [](std::shared_ptr<session> c, Channel<Error>& out) -> awaitable<void> {
        co_await out.send((co_await c->open()).err);
      }(p.client, opened));
    auto first = co_await receiveFor(opened, 2s);
    CO_ASSERT_TRUE(first.item.has_value());
    EXPECT_TRUE(first.item->is(errKind::refused)) << first.item->message();
    EXPECT_TRUE((co_await p.server->accept()).ok());
    EXPECT_TRUE((co_await p.server->accept()).ok());
    for (int i = 0; i < 2; ++i) EXPECT_FALSE((co_await opened.receive()).value_or(Error::of("none")));
  }(p));
}

// Time-outs, shortened: an open nobody answers ends the session; a stream
// whose peer never closes its side goes after the close time-out; a passed
// read deadline resets the stream on both sides.
TEST(Session, TimeOuts) {
  test::IoFixture io;
  {
    auto p = pair(io, {.openTimeout = 200ms});
    auto r = io.run(p.client->open());
    EXPECT_TRUE(r.err.is(errKind::timeout));
    EXPECT_TRUE(p.client->closed());
    EXPECT_TRUE(p.client->err().is(errKind::timeout));
  }
  auto p = pair(io, {}, {.streamCloseTimeout = 200ms});
  io.run([](Pair& p) -> awaitable<void> {
    auto [c, s] = co_await openPair(p);
    CO_ASSERT_TRUE(c && s);
    s->setReadDeadline(Clock::now() + 100ms);
    char b[4];
    EXPECT_EQ((co_await s->readSome(asio::buffer(b))).err.message(), kTimeout);
    auto r = co_await c->readSome(asio::buffer(b));
    EXPECT_TRUE(r.err.is(errKind::refused)) << r.err.message();  // the reset reached it

    auto [c2, s2] = co_await openPair(p);
    CO_ASSERT_TRUE(c2 && s2);
    s2->close();  // the client never closes its side
    co_await sleepFor(100ms);
    EXPECT_EQ(p.server->streams(), 1u);
    co_await sleepFor(300ms);
    EXPECT_EQ(p.server->streams(), 0u);
    EXPECT_EQ(p.client->streams(), 0u);
  }(p));
}

// A session closed on one side ends the other's streams and accept; the
// peer sees the GoAway and opens nothing more.
TEST(Session, CloseEndsBothSides) {
  test::IoFixture io;
  auto p = pair(io);
  io.run([](Pair& p) -> awaitable<void> {
    auto [c, s] = co_await openPair(p);
    CO_ASSERT_TRUE(c && s);
    p.server->close();
    char b[4];
    EXPECT_FALSE((co_await s->readSome(asio::buffer(b))).ok());
    EXPECT_FALSE((co_await p.server->accept()).ok());
    co_await p.client->done().wait();
    EXPECT_FALSE((co_await c->readSome(asio::buffer(b))).ok());
    EXPECT_FALSE((co_await p.client->open()).ok());
    EXPECT_TRUE(p.client->err().ok()) << p.client->err().message();  // a clean end
  }(p));
}

// A stream its reader has let go of still takes what the peer sends, and
// credits it, so the peer's writes finish instead of stalling at the window.
TEST(Session, DroppedStreamKeepsThePeerMoving) {
  test::IoFixture io;
  auto p = pair(io);
  io.run([](Pair& p) -> awaitable<void> {
    auto [c, s] = co_await openPair(p);
    CO_ASSERT_TRUE(c && s);
    s.reset();
    std::string big(3 << 20, 'x');
    EXPECT_FALSE(co_await c->writeAll(asio::buffer(big)));
    char b[4];
    EXPECT_TRUE((co_await c->readSome(asio::buffer(b))).err.is(errKind::eof));  // its FIN
  }(p));
}

std::string frame(ftype t, std::uint16_t f, std::uint32_t id, std::uint32_t len, std::string body = "") {
  return encode({t, f, id, len}) + body;
}

// Bytes no peer may send end the session with a protocol GoAway, and
// nothing of them reaches a stream.
TEST(Session, ProtocolFaults) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"version", std::string("\x01\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {"type", std::string("\x00\x07\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {"flags", frame(ftype::windowUpdate, 0x10, 1, 0)},
      {"ping on a stream", frame(ftype::ping, fSYN, 1, 7)},
      {"data on stream 0", frame(ftype::data, 0, 0, 1, "x")},
      {"open with our parity", frame(ftype::windowUpdate, fSYN, 2, 0)},
      {"open twice", frame(ftype::windowUpdate, fSYN, 1, 0) + frame(ftype::windowUpdate, fSYN, 1, 0)},
      {"over the window", frame(ftype::windowUpdate, fSYN, 1, 0) + frame(ftype::data, 0, 1, kInitialWindow + 1) +
                              std::string(kInitialWindow + 1, 'x')},
      {"window overflow", frame(ftype::windowUpdate, fSYN, 1, 0xfffffff0u)},
  };
  test::IoFixture io;
  for (auto& c : cases) {
    auto [raw, t] = memPipe(io.ex());
    auto s = session::start(t, {});
    io.run([](StreamPtr raw, std::shared_ptr<session> s, std::string bytes) -> awaitable<void> {
      co_await raw->writeAll(asio::buffer(bytes));
      co_await s->done().wait();
      std::string out;
      char b[4096];
      for (;;) {
        auto r = co_await raw->readSome(asio::buffer(b));
        if (!r.ok()) break;
        out.append(b, r.value);
      }
      EXPECT_NE(out.find(frame(ftype::goAway, 0, 0, goAwayProtocol)), std::string::npos);
    }(raw, s, c.bytes));
    EXPECT_NE(s->err().message().find("yamux protocol error"), std::string::npos) << c.name << ": " << s->err().message();
  }
}

}  // namespace
}  // namespace yarvo::yamux
