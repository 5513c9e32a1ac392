#include <gtest/gtest.h>

#include <map>

#include "network/tcp.h"
#include "pipe.h"
#include "proto/conn.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

awaitable<Bytes> readRaw(Stream& s, std::size_t n) {
  Bytes b(n);
  auto e = co_await readFull(s, asio::buffer(b));
  EXPECT_FALSE(e) << e.message();
  co_return b;
}

awaitable<void> writeRaw(Stream& s, Bytes b) {
  auto e = co_await s.writeAll(asio::buffer(b));
  EXPECT_FALSE(e) << e.message();
}

}  // namespace

TEST(Conn, FramesRoundTripWhateverTheirSize) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(co_await asio::this_coro::executor);
    auto ca = newConn(a);

    // An empty body is exactly the 5-byte header on the wire.
    EXPECT_FALSE(co_await ca->Send(15, std::string_view()));
    auto empty = co_await readRaw(*b, 5);
    EXPECT_EQ(empty, (Bytes{15, 0, 0, 0, 0}));
    // JSON goes out compact, without a trailing line feed.
    nlohmann::json rec = {{"w", 1}};
    EXPECT_FALSE(co_await ca->SendJSON(2, rec));
    auto wire = text(co_await readRaw(*b, 12));
    EXPECT_EQ(wire, std::string("\x02\0\0\0\x07{\"w\":1}", 12));

    auto cb = newConn(b);
    // Sizes around both 256 KiB buffers and the 16 MiB limit itself.
    std::vector<std::size_t> sizes = {0, 1, 262139, 262144, 262145, 700000, kMaxBody};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes body(sizes[i]);
      for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<std::uint8_t>(j * 7 + i);
      if (i % 2 == 0)
        EXPECT_FALSE(co_await ca->Send(static_cast<std::uint8_t>(i), body));
      else
        EXPECT_FALSE(co_await ca->SendLow(static_cast<std::uint8_t>(i), body));
      auto r = co_await cb->Read();
      EXPECT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.kind, i);
      EXPECT_TRUE(r.value.body == body) << "size " << sizes[i];
    }
    // A body the peer would refuse is refused here and the session goes on.
    auto tooBig = co_await ca->Send(4, Bytes(kMaxBody + 1));
    EXPECT_EQ(tooBig.message(), kTooBig);
    EXPECT_FALSE(ca->Done().fired());
    ca->Close(Error::none());
    cb->Close(Error::none());
  }());
}

TEST(Conn, ReadRefusesOversizeAndCutFrames) {
  struct Case {
    const char* name;
    Bytes wire;
    int goodFrames;
    const char* err;
  };
  std::vector<Case> cases = {
      {"clean end between frames", {5, 0, 0, 0, 0}, 1, kEOF},
      {"end inside a header", {4, 0, 0}, 0, "unexpected EOF"},
      {"end right after a header", {4, 0, 0, 0, 3}, 0, "unexpected EOF"},
      {"end inside a body", {5, 0, 0, 0, 0, 4, 0, 0, 0, 3, 'a', 'b'}, 1, "unexpected EOF"},
  };
  test::IoFixture f;
  for (auto& c : cases) {
    f.run([](Case c) -> awaitable<void> {
      test::memStreamPtr a, b;
      std::tie(a, b) = test::memPipe(co_await asio::this_coro::executor);
      auto cb = newConn(b);
      co_await writeRaw(*a, c.wire);
      a->close();
      for (int i = 0; i < c.goodFrames; ++i) EXPECT_TRUE((co_await cb->Read()).ok()) << c.name;
      auto r = co_await cb->Read();
      EXPECT_EQ(r.err.message(), c.err) << c.name;
    }(c));
  }

  // One byte over the limit fails at the header, without waiting for a body
  // that is never coming (the peer stays connected and silent).
  f.run([]() -> awaitable<void> {
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(co_await asio::this_coro::executor);
    auto cb = newConn(b);
    Bytes header = {4, 0x01, 0, 0, 0x01};
    co_await writeRaw(*a, header);
    auto r = co_await cb->Read();
    EXPECT_EQ(r.err.message(), kTooBig);
    cb->Close(r.err);
  }());
}

namespace {

awaitable<void> sendLowFlag(std::shared_ptr<conn> c, Bytes body, std::shared_ptr<std::atomic<bool>> done) {
  auto e = co_await c->SendLow(8, body);
  EXPECT_FALSE(e) << e.message();
  *done = true;
}

}  // namespace

TEST(Conn, HighOvertakesWaitingFileDataAndBurstsLeaveTogether) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A tiny pipe nobody reads yet: the writer stalls on the first chunk.
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(ex, 64);
    auto ca = newConn(a);
    auto chunk = [](std::uint8_t n) { return Bytes(1000, n); };
    EXPECT_FALSE(co_await ca->SendLow(8, chunk(0)));
    EXPECT_TRUE(co_await test::waitUntil([&] { return a->bytesWritten() > 0; }));

    for (std::uint8_t i = 1; i <= 8; ++i) EXPECT_FALSE(co_await ca->SendLow(8, chunk(i)));
    auto ninthDone = std::make_shared<std::atomic<bool>>(false);
    spawnDetached(ex, sendLowFlag(ca, chunk(9), ninthDone));
    co_await sleepFor(30ms);
    EXPECT_FALSE(*ninthDone) << "a ninth chunk must wait for room on the low queue";

    EXPECT_FALSE(co_await ca->Send(6, std::string_view("input")));
    // And a burst of small frames queued behind the stalled write.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(co_await ca->Send(4, Bytes(200, 4)));
    EXPECT_EQ(a->writeCalls(), 1);

    auto cb = newConn(b);
    std::vector<std::pair<int, int>> got;  // kind, first body byte
    for (int i = 0; i < 1 + 1 + 100 + 9; ++i) {
      auto r = co_await cb->Read();
      EXPECT_TRUE(r.ok()) << r.err.message();
      if (!r.ok()) break;
      got.emplace_back(r.value.kind, r.value.body.empty() ? -1 : r.value.body[0]);
    }
    EXPECT_TRUE(*ninthDone);
    EXPECT_EQ(got.size(), 111u);
    got.resize(111, {0, 0});
    EXPECT_EQ(got[0], std::make_pair(8, 0));
    EXPECT_EQ(got[1], std::make_pair(6, int('i')));
    for (int i = 2; i < 102; ++i) EXPECT_EQ(got[i].first, 4);
    for (int i = 102; i < 111; ++i) EXPECT_EQ(got[i], std::make_pair(8, i - 101));
    // The stalled chunk, then one batch for everything that queued behind it.
    EXPECT_EQ(a->writeCalls(), 2);
    ca->Close(Error::none());
    cb->Close(Error::none());
  }());
}

namespace {

awaitable<void> sendHighFlag(std::shared_ptr<conn> c, std::shared_ptr<Error> out,
                             std::shared_ptr<std::atomic<bool>> done) {
  *out = co_await c->Send(4, Bytes(10, 1));
  *done = true;
}

}  // namespace

TEST(Conn, CloseIsOnceFinalAndDropsQueuedFrames) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(ex, 64);
    auto ca = newConn(a);
    // Stall the writer, then fill high so one more sender has to wait.
    EXPECT_FALSE(co_await ca->Send(4, Bytes(1000, 0)));
    EXPECT_TRUE(co_await test::waitUntil([&] { return a->bytesWritten() > 0; }));
    for (int i = 0; i < 256; ++i) EXPECT_FALSE(co_await ca->Send(4, Bytes(10, 1)));
    auto waitingErr = std::make_shared<Error>();
    auto waitingDone = std::make_shared<std::atomic<bool>>(false);
    spawnDetached(ex, sendHighFlag(ca, waitingErr, waitingDone));
    co_await sleepFor(20ms);
    EXPECT_FALSE(*waitingDone);

    ca->Close(Error::of("first"));
    ca->Close(Error::of("second"));
    EXPECT_TRUE(ca->Done().fired());
    EXPECT_EQ(ca->Err().message(), "first");
    EXPECT_TRUE(co_await test::waitUntil([&] { return waitingDone->load(); }));
    EXPECT_EQ(waitingErr->message(), kConnClosed);
    // (gtest macros cannot hold a co_await under GCC 12: results go first.)
    auto late = co_await ca->Send(4, std::string_view("x"));
    auto lateLow = co_await ca->SendLow(8, std::string_view("x"));
    EXPECT_EQ(late.message(), kConnClosed);
    EXPECT_EQ(lateLow.message(), kConnClosed);
    EXPECT_FALSE((co_await ca->Read()).ok());

    // The writer ends without touching the stream again: the 256 queued
    // frames never reach it, and it lets go of the stream.
    ca.reset();
    EXPECT_TRUE(co_await test::waitUntil([&] { return a.use_count() == 1; }));
    EXPECT_EQ(a->writeCalls(), 1);
  }());
}

TEST(Conn, PeerThatStopsReadingEndsAfterWriteTimeout) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(co_await asio::this_coro::executor, 64);
    auto ca = newConn(a, connTiming{50ms});
    EXPECT_FALSE(co_await ca->Send(4, Bytes(1000, 0)));
    co_await ca->Done().wait();
    EXPECT_EQ(ca->Err().message(), kTimeout);
    (void)b;
  }(), std::chrono::seconds(10));
}

namespace {

constexpr int kSenders = 10;  // the last two send on low
constexpr int kPerSender = 300;

awaitable<void> sender(std::shared_ptr<conn> c, int id) {
  for (int i = 0; i < kPerSender; ++i) {
    auto body = std::to_string(id) + ":" + std::to_string(i);
    Error e;
    if (id >= kSenders - 2)
      e = co_await c->SendLow(8, body);
    else
      e = co_await c->Send(4, body);
    EXPECT_FALSE(e) << e.message();
  }
}

}  // namespace

TEST(Conn, ConcurrentSendersOverTcpLoseNothingAndKeepOrder) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = tcpListen(ex, "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.err.message();
    auto d = co_await tcpDial(l.value->addr(), Clock::now() + 5s);
    auto acc = co_await l.value->accept();
    EXPECT_TRUE(d.ok() && acc.ok());
    auto ca = newConn(d.value);
    auto cb = newConn(acc.value);
    for (int s = 0; s < kSenders; ++s) spawnDetached(ex, sender(ca, s));

    std::map<int, int> next;
    for (int n = 0; n < kSenders * kPerSender; ++n) {
      auto r = co_await cb->Read();
      EXPECT_TRUE(r.ok()) << r.err.message();
      if (!r.ok()) break;
      auto t = text(r.value.body);
      int id = std::stoi(t.substr(0, t.find(':')));
      int seq = std::stoi(t.substr(t.find(':') + 1));
      EXPECT_EQ(r.value.kind, id >= kSenders - 2 ? 8 : 4);
      EXPECT_EQ(seq, next[id]) << "sender " << id;
      next[id] = seq + 1;
    }
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kPerSender) << "sender " << s;

    // Lone frames, each finding the writer asleep: a lost wake-up hangs here.
    for (int i = 0; i < 2000; ++i) {
      auto body = std::to_string(i);
      if (i % 3 == 2)
        EXPECT_FALSE(co_await ca->SendLow(8, body));
      else
        EXPECT_FALSE(co_await ca->Send(15, body));
      auto r = co_await cb->Read();
      EXPECT_TRUE(r.ok() && text(r.value.body) == body) << i;
      if (!r.ok()) break;
    }

    // The other side's close reaches the reader as the end of the stream.
    ca->Close(Error::none());
    auto r = co_await cb->Read();
    EXPECT_FALSE(r.ok());
    cb->Close(r.err);
  }());
}
