// The userspace TCP/IP stack: two stacks joined in memory, talking TCP to
// each other through our Stream, with the network's failure cases.
#include <gtest/gtest.h>

#include <numeric>

#include "overlay/stack/pair.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Starts a task now; the signal fires when it has ended.
std::shared_ptr<Signal> begin(Executor ex, awaitable<void> a) {
  auto done = std::make_shared<Signal>(ex);
  asio::co_spawn(ex, std::move(a), [done](std::exception_ptr) { done->fire(); });
  return done;
}

// Writes `out` in uneven pieces, then reads until `want` bytes have come.
awaitable<bool> exchange(StreamPtr s, const std::vector<std::uint8_t>* out, std::size_t want,
                         std::vector<std::uint8_t>* got) {
  auto writer = [](StreamPtr s, const std::vector<std::uint8_t>* out) -> awaitable<void> {
    std::size_t at = 0, step = 1;
    while (at < out->size()) {
      std::size_t n = std::min(out->size() - at, step * 7919);
      EXPECT_FALSE(co_await s->writeAll(asio::buffer(out->data() + at, n)));
      at += n;
      step = step % 40 + 1;
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto w = begin(ex, writer(s, out));
  std::vector<std::uint8_t> buf(100000);
  while (got->size() < want) {
    auto r = co_await s->readSome(asio::buffer(buf));
    if (!r.ok()) break;
    got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value));
  }
  co_await w->wait();
  co_return got->size() == want;
}

class StackPair : public ::testing::Test {
 protected:
  test::IoFixture io;
  stackPair net;
};

// Both directions at once, over each address family: every byte arrives in
// order, and a close ends the other side's reads cleanly.
TEST_F(StackPair, SixteenMiBEachWayByteForByte) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto l = net.b->listen(7400);
    ASSERT_TRUE(l.ok()) << l.err.message();
    auto toB = pattern(16 << 20, 1), toA = pattern(16 << 20, 2);
    std::vector<std::uint8_t> atA, atB;
    io.run(
        [](stackPtr a, ListenerPtr l, bool v6, const std::vector<std::uint8_t>* toB,
           const std::vector<std::uint8_t>* toA, std::vector<std::uint8_t>* atA,
           std::vector<std::uint8_t>* atB) -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto side = [](ListenerPtr l, const std::vector<std::uint8_t>* toA, std::vector<std::uint8_t>* atB,
                         std::size_t want) -> awaitable<void> {
            auto s = co_await l->accept();
            CO_ASSERT_TRUE(s.ok());
            EXPECT_NE(s.value->remoteAddr().find(":"), std::string::npos);
            EXPECT_TRUE(co_await exchange(s.value, toA, want, atB));
            // The dialler closes after its last read; then this side sees the end.
            std::uint8_t one;
            auto r = co_await s.value->readSome(asio::buffer(&one, 1));
            EXPECT_TRUE(r.err.is(errKind::eof)) << r.err.message();
          };
          auto b = begin(ex, side(l, toA, atB, toB->size()));
          auto d = co_await a->dial(stackPair::addrB(v6), 7400, Clock::now() + 5s, nullptr);
          CO_ASSERT_TRUE(d.ok());
          EXPECT_EQ(d.value->remoteAddr(), stackAddrText(stackPair::addrB(v6), 7400));
          EXPECT_TRUE(co_await exchange(d.value, toB, toA->size(), atA));
          d.value->close();
          co_await b->wait();
        }(net.a, l.value, v6, &toB, &toA, &atA, &atB),
        std::chrono::seconds(120));
    EXPECT_TRUE(atB == toB);
    EXPECT_TRUE(atA == toA);
    l.value->close();
  }
}

// Every 50th packet lost: TCP sends again and nothing is lost or doubled.
TEST_F(StackPair, LostPacketsAreSentAgain) {
  net.dropEvery = 50;
  auto l = net.b->listen(80);
  ASSERT_TRUE(l.ok());
  auto data = pattern(2 << 20, 3);
  std::vector<std::uint8_t> got;
  io.run(
      [](stackPtr a, ListenerPtr l, const std::vector<std::uint8_t>* data,
         std::vector<std::uint8_t>* got) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto reader = [](ListenerPtr l, std::vector<std::uint8_t>* got, std::size_t want) -> awaitable<void> {
          auto s = co_await l->accept();
          CO_ASSERT_TRUE(s.ok());
          std::vector<std::uint8_t> none;
          co_await exchange(s.value, &none, want, got);
        };
        auto r = begin(ex, reader(l, got, data->size()));
        auto d = co_await a->dial(stackPair::addrB(false), 80, Clock::now() + 10s, nullptr);
        CO_ASSERT_TRUE(d.ok());
        EXPECT_FALSE(co_await d.value->writeAll(asio::buffer(*data)));
        co_await r->wait();
      }(net.a, l.value, &data, &got),
      std::chrono::seconds(120));
  EXPECT_TRUE(got == data);
}

// How a dial ends when it does not connect.
TEST_F(StackPair, DialFailures) {
  struct Case {
    const char* name;
    bool cut;          // nothing reaches the other stack
    bool cancelAfter;  // the cancel signal fires 50 ms in
    errKind want;
  };
  const Case cases[] = {
      {"nobody listens on the port", false, false, errKind::refused},
      {"the deadline passes", true, false, errKind::timeout},
      {"the caller cancels", true, true, errKind::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.cut = c.cut;
    // The kinds tell the endings apart: a refusal or a cancel that waited
    // for the deadline would end as a time-out.
    auto err = io.run(
        [](stackPtr a, bool cancelAfter, Clock::duration wait) -> awaitable<Error> {
          auto ex = co_await asio::this_coro::executor;
          // Shared with the cancelling task, which may outlive this one.
          auto cancel = std::make_shared<Signal>(ex);
          if (cancelAfter) {
            asio::co_spawn(
                ex, [](std::shared_ptr<Signal> s) -> awaitable<void> {
                  co_await sleepFor(50ms);
                  s->fire();
                }(cancel),
                asio::detached);
          }
          auto d = co_await a->dial(stackPair::addrB(false), 9, Clock::now() + wait, cancel.get());
          co_return d.err;
        }(net.a, c.cancelAfter, c.cut && !c.cancelAfter ? Clock::duration(300ms) : Clock::duration(15s)));
    EXPECT_TRUE(err.is(c.want)) << err.message();
    EXPECT_EQ(err.message().rfind("dial tcp 100.64.0.2:9: ", 0), 0u) << err.message();
  }
  net.cut = false;
  // A cancel signal that never fires leaves a dial that connected alone.
  auto l = net.b->listen(9);
  ASSERT_TRUE(l.ok());
  io.run([](stackPtr a) -> awaitable<void> {
    Signal cancel(co_await asio::this_coro::executor);
    auto d = co_await a->dial(stackPair::addrB(false), 9, Clock::now() + 5s, &cancel);
    CO_ASSERT_TRUE(d.ok());
    co_await sleepFor(50ms);
    EXPECT_FALSE(co_await d.value->writeAll(asio::buffer("x", 1)));
  }(net.a));
}

// A listener that is closed fails the accept waiting on it and every later
// one; its port is free again.
TEST_F(StackPair, ClosedListenerFailsAccept) {
  auto l = net.b->listen(7400);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(net.b->listen(7400).err.is(errKind::exists));
  auto errs = io.run([](ListenerPtr l) -> awaitable<std::pair<Error, Error>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, [](ListenerPtr l) -> awaitable<void> {
          co_await sleepFor(50ms);
          l->close();
        }(l),
        asio::detached);
    auto first = co_await l->accept();
    auto later = co_await l->accept();
    co_return std::pair{first.err, later.err};
  }(l.value));
  EXPECT_TRUE(errs.first.is(errKind::closed)) << errs.first.message();
  EXPECT_TRUE(errs.second.is(errKind::closed)) << errs.second.message();
  EXPECT_TRUE(net.b->listen(7400).ok());
}

// A read deadline ends the stream; unread bytes make the close a reset,
// which the other side reads as such; a stack that closes fails what waits.
TEST_F(StackPair, DeadlinesResetsAndStackClose) {
  auto l = net.b->listen(7400);
  ASSERT_TRUE(l.ok());
  io.run([](stackPtr a, stackPtr b, ListenerPtr l) -> awaitable<void> {
    auto d = co_await a->dial(stackPair::addrB(false), 7400, Clock::now() + 5s, nullptr);
    CO_ASSERT_TRUE(d.ok());
    auto s = co_await l->accept();
    CO_ASSERT_TRUE(s.ok());
    std::uint8_t buf[16];

    d.value->setReadDeadline(Clock::now() + 100ms);
    auto r = co_await d.value->readSome(asio::buffer(buf));
    EXPECT_TRUE(r.err.is(errKind::timeout)) << r.err.message();
    EXPECT_EQ(r.err.message(), kTimeout);
    EXPECT_TRUE((co_await d.value->writeAll(asio::buffer("x", 1))).is(errKind::timeout));
    // The timed-out side had nothing unread, so the other side sees a clean end.
    r = co_await s.value->readSome(asio::buffer(buf));
    EXPECT_TRUE(r.err.is(errKind::eof)) << r.err.message();

    auto d2 = co_await a->dial(stackPair::addrB(false), 7400, Clock::now() + 5s, nullptr);
    CO_ASSERT_TRUE(d2.ok());
    auto s2 = co_await l->accept();
    CO_ASSERT_TRUE(s2.ok());
    EXPECT_FALSE(co_await d2.value->writeAll(asio::buffer("unread", 6)));
    // One byte read shows the segment has arrived; the other five stay unread.
    auto one = co_await s2.value->readSome(asio::buffer(buf, 1));
    EXPECT_EQ(one.value, 1u);
    s2.value->close();
    r = co_await d2.value->readSome(asio::buffer(buf));
    EXPECT_EQ(r.err.message(), "connection reset by peer");

    auto d3 = co_await a->dial(stackPair::addrB(false), 7400, Clock::now() + 5s, nullptr);
    CO_ASSERT_TRUE(d3.ok());
    // The closer is waited for: left running, it would come back from the
    // blocking pool to an I/O context the fixture has already destroyed.
    auto ex = co_await asio::this_coro::executor;
    auto closed = std::make_shared<Signal>(ex);
    asio::co_spawn(
        ex, [](stackPtr a, std::shared_ptr<Signal> closed) -> awaitable<void> {
          co_await sleepFor(50ms);
          co_await offload([a] { a->close(); });
          closed->fire();
        }(a, closed),
        asio::detached);
    r = co_await d3.value->readSome(asio::buffer(buf));
    EXPECT_TRUE(r.err.is(errKind::closed)) << r.err.message();
    co_await closed->wait();
    auto d4 = co_await a->dial(stackPair::addrB(false), 7400, Clock::now() + 5s, nullptr);
    EXPECT_TRUE(d4.err.is(errKind::closed)) << d4.err.message();
    (void)b;
  }(net.a, net.b, l.value));
}

// What reaches lwIP: headers that are all there, and only what the node uses.
TEST_F(StackPair, PacketsLwipMustNotSee) {
  auto v4 = [](std::size_t len, std::uint8_t proto, std::uint16_t total) {
    std::vector<std::uint8_t> p(len, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[9] = proto;
    return p;
  };
  auto v6 = [](std::size_t len, std::uint8_t next, std::uint16_t payload, std::uint8_t icmpType = 0) {
    std::vector<std::uint8_t> p(len, 0);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    p[6] = next;
    if (len > 40) p[40] = icmpType;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> p;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"one byte", {0x45}, false},
      {"IPv4 header cut short", v4(19, 6, 19), false},
      {"IPv4 length past the end", v4(40, 6, 41), false},
      {"IPv4 length inside its header", v4(40, 6, 19), false},
      {"IPv4 options past the end", [&] { auto p = v4(40, 6, 40); p[0] = 0x4f; return p; }(), false},
      {"IPv4 TCP", [&] { auto p = v4(40, 6, 40); p[32] = 0x50; return p; }(), true},
      {"TCP header past the segment", [&] { auto p = v4(40, 6, 40); p[32] = 0x60; return p; }(), false},
      {"TCP option without its length",
       [&] { auto p = v4(44, 6, 44); p[32] = 0x60; p[40] = 1; p[41] = 1; p[42] = 1; p[43] = 2; return p; }(), false},
      {"TCP option past the header",
       [&] { auto p = v4(44, 6, 44); p[32] = 0x60; p[40] = 2; p[41] = 8; return p; }(), false},
      {"TCP with an MSS option",
       [&] { auto p = v4(44, 6, 44); p[32] = 0x60; p[40] = 2; p[41] = 4; p[42] = 4; p[43] = 0xd8; return p; }(), true},
      {"IPv4 ICMP", v4(28, 1, 28), true},
      {"IPv4 UDP", v4(28, 17, 28), false},
      {"IPv6 header cut short", v6(39, 6, 0), false},
      {"IPv6 payload past the end", v6(41, 6, 2), false},
      {"IPv6 hop-by-hop header", v6(41, 0, 1), false},
      {"IPv6 fragment header", v6(48, 44, 8), false},
      {"IPv6 TCP", [&] { auto p = v6(60, 6, 20); p[52] = 0x50; return p; }(), true},
      {"IPv6 echo request", v6(48, 58, 8, 128), true},
      {"IPv6 neighbour solicitation", v6(64, 58, 24, 135), false},
      {"IPv6 redirect", v6(80, 58, 40, 137), false},
      {"version 0", std::vector<std::uint8_t>(60, 0), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(stackAdmits(c.p), c.admitted) << c.name;
    net.b->deliver(c.p);
  }
  net.b->settle();
  // The stack still works afterwards.
  auto l = net.b->listen(1);
  ASSERT_TRUE(l.ok());
  io.run([](stackPtr a) -> awaitable<void> {
    auto d = co_await a->dial(stackPair::addrB(true), 1, Clock::now() + 5s, nullptr);
    EXPECT_TRUE(d.ok()) << d.err.message();
  }(net.a));
}

}  // namespace
