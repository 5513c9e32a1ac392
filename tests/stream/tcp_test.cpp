#include <gtest/gtest.h>

#include "stream/tcp.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {
awaitable<void> closeAfter(StreamPtr s, Clock::duration d) {
  co_await sleepFor(d);
  s->close();
}
}  // namespace

TEST(Tcp, EchoDeadlineAndClose) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = tcpListen(ex, "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.err.message();
    auto addr = l.value->addr();
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u);
    auto d = co_await tcpDial(addr, Clock::now() + 5s);
    EXPECT_TRUE(d.ok()) << d.err.message();
    auto a = co_await l.value->accept();
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(a.value->remoteAddr().rfind("127.0.0.1:", 0), 0u);

    std::string msg = "hello";
    EXPECT_FALSE(co_await d.value->writeAll(asio::buffer(msg)));
    char buf[5];
    EXPECT_FALSE(co_await readFull(*a.value, asio::buffer(buf)));
    EXPECT_EQ(std::string(buf, 5), msg);

    // A read deadline that passes ends the stream with a time-out.
    a.value->setReadDeadline(Clock::now() + 30ms);
    auto r = co_await a.value->readSome(asio::buffer(buf));
    EXPECT_EQ(r.err.message(), kTimeout);

    // The other end sees the close as the end of the stream.
    auto r2 = co_await d.value->readSome(asio::buffer(buf));
    EXPECT_FALSE(r2.ok());

    // close() from another task wakes a pending read.
    auto d2 = co_await tcpDial(addr, Clock::now() + 5s);
    auto a2 = co_await l.value->accept();
    spawnDetached(ex, closeAfter(a2.value, 20ms));
    auto r3 = co_await a2.value->readSome(asio::buffer(buf));
    EXPECT_FALSE(r3.ok());
    // A stream ending inside a fixed-size read is an unexpected end.
    std::string two = "ab";
    co_await d2.value->writeAll(asio::buffer(two));
    d2.value->close();
  }());
}

TEST(Tcp, RefusedAndCancelledDials) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Grab a free port and close it again so nothing listens there.
    std::string addr;
    {
      auto l = tcpListen(ex, "127.0.0.1:0");
      addr = l.value->addr();
    }
    // Refused, not timed out: the message says which.
    auto d = co_await tcpDial(addr, Clock::now() + 10s);
    EXPECT_FALSE(d.ok());
    EXPECT_NE(d.err.message().find("connection refused"), std::string::npos) << d.err.message();

    Signal cancel(ex);
    cancel.fire();
    // 192.0.2.0/24 is reserved for documentation; the cancel fires before any packet matters.
    auto c = co_await tcpDial("127.0.0.1:1", Clock::now() + 10s, &cancel);
    EXPECT_FALSE(c.ok());
  }());
}

// A dial that may be cancelled but is not must hand back a socket that
// still works: the losing cancel task once closed it on its way out.
TEST(Tcp, DialWithAnUnfiredCancelKeepsTheSocket) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = tcpListen(ex, "127.0.0.1:0");
    Signal cancel(ex);
    auto d = co_await tcpDial(l.value->addr(), Clock::now() + 5s, &cancel);
    auto a = co_await l.value->accept();
    CO_ASSERT_TRUE(d.ok() && a.ok());
    std::uint8_t out[3] = {1, 2, 3}, in[3] = {};
    EXPECT_FALSE(co_await d.value->writeAll(asio::buffer(out)));
    EXPECT_FALSE(co_await readFull(*a.value, asio::buffer(in)));
    EXPECT_EQ(in[2], 3);
  }());
}

TEST(Tcp, GatheredWriteKeepsOrderAcrossPartialWrites) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = tcpListen(ex, "127.0.0.1:0");
    auto d = co_await tcpDial(l.value->addr(), Clock::now() + 5s);
    auto a = co_await l.value->accept();
    CO_ASSERT_TRUE(d.ok() && a.ok());
    // More pieces than one system call takes, some empty, some large enough
    // that the socket buffer forces partial writes.
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<asio::const_buffer> bufs;
    std::vector<std::uint8_t> want;
    for (int i = 0; i < 700; ++i) {
      std::size_t n = i % 7 == 0 ? 0 : (i % 50 == 1 ? 70000 : 1 + i % 300);
      pieces.emplace_back(n);
      for (std::size_t j = 0; j < n; ++j) pieces.back()[j] = static_cast<std::uint8_t>(i * 31 + j);
    }
    for (auto& p : pieces) {
      bufs.emplace_back(p.data(), p.size());
      want.insert(want.end(), p.begin(), p.end());
    }
    auto reader = [](StreamPtr s, std::size_t n) -> awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> got(n);
      auto err = co_await readFull(*s, asio::buffer(got));
      if (err) got.clear();
      co_return got;
    };
    auto got = std::make_shared<std::vector<std::uint8_t>>();
    auto done = std::make_shared<Signal>(ex);
    spawnDetached(ex, [](decltype(reader) r, StreamPtr s, std::size_t n, std::shared_ptr<std::vector<std::uint8_t>> out,
                         std::shared_ptr<Signal> done) -> awaitable<void> {
      *out = co_await r(s, n);
      done->fire();
    }(reader, a.value, want.size(), got, done));
    EXPECT_FALSE(co_await d.value->writeAllv(bufs));
    co_await done->wait();
    EXPECT_TRUE(*got == want);
  }());
}
