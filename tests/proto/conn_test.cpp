#include <gtest/gtest.h>

#include <map>

#include "stream/tcp.h"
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

TEST(Conn, FramedSendsGoOutAsTheirOwnBuffer) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(co_await asio::this_coro::executor);
    auto ca = newConn(a);
    auto framed = [](std::size_t n, std::uint8_t seed) {
      Bytes buf(kFrameHeader + n, 0xee);  // the room's bytes must not leak out
      for (std::size_t j = 0; j < n; ++j) buf[kFrameHeader + j] = static_cast<std::uint8_t>(j * 13 + seed);
      return buf;
    };
    // The header lands in the room, exactly as a copied send would write it.
    EXPECT_FALSE(co_await ca->SendFramed(4, framed(3, 1)));
    EXPECT_EQ(co_await readRaw(*b, 8), (Bytes{4, 0, 0, 0, 3, 1, 14, 27}));

    // Around the writer's staging threshold and its buffer, mixed with copied
    // sends, in order.
    auto cb = newConn(b);
    std::vector<std::size_t> sizes = {0, 4090, 4096, 262144, 700000};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_FALSE(co_await ca->SendFramed(static_cast<std::uint8_t>(i), framed(sizes[i], i)));
      EXPECT_FALSE(co_await ca->Send(99, std::string_view("x")));
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto r = co_await cb->Read();
      EXPECT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.kind, i);
      auto want = framed(sizes[i], i);
      EXPECT_TRUE(std::equal(r.value.body.begin(), r.value.body.end(), want.begin() + kFrameHeader, want.end()))
          << "size " << sizes[i];
      EXPECT_EQ(r.value.body.size(), sizes[i]);
      EXPECT_EQ((co_await cb->Read()).value.kind, 99);
    }
    // A buffer without room, or a body the peer would refuse, fails alone.
    EXPECT_TRUE(co_await ca->SendFramed(4, Bytes(kFrameHeader - 1)));
    EXPECT_EQ((co_await ca->SendFramed(4, Bytes(kFrameHeader + kMaxBody + 1))).message(), kTooBig);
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

namespace {

Bytes header(std::uint8_t kind, std::size_t n) {
  return {kind, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

awaitable<void> readInto(std::shared_ptr<conn> c, std::shared_ptr<Result<Frame>> out,
                         std::shared_ptr<std::atomic<bool>> done) {
  *out = co_await c->Read();
  *done = true;
}

}  // namespace

TEST(Conn, BodyBufferGrowsWithTheBytesNotWithTheAnnouncedLength) {
  struct Case {
    connSize size;
    std::size_t heldAtMost;  // while 16 MiB are announced and one byte has come
  };
  test::IoFixture f;
  for (auto c : {Case{connSize::small, 16 << 10}, Case{connSize::full, 1 << 20}}) {
    f.run([](Case c) -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      test::memStreamPtr a, b;
      std::tie(a, b) = test::memPipe(ex);
      auto cb = newConn(b, {}, c.size);
      auto got = std::make_shared<Result<Frame>>();
      auto done = std::make_shared<std::atomic<bool>>(false);
      spawnDetached(ex, readInto(cb, got, done));

      Bytes body(kMaxBody);
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
      auto start = header(4, kMaxBody);
      start.push_back(body[0]);
      co_await writeRaw(*a, start);
      EXPECT_TRUE(co_await test::waitUntil([&] { return a->unread() == 0; }));
      co_await sleepFor(5ms);  // let the reader settle on the body
      EXPECT_LE(cb->heldBytes(), c.heldAtMost);
      EXPECT_FALSE(*done);

      // The rest in uneven pieces; the frame still ends up sized to its body.
      std::size_t at = 1;
      for (std::size_t piece = 777; at < body.size(); piece = piece * 3 + 1) {
        std::size_t n = std::min(piece, body.size() - at);
        co_await writeRaw(*a, Bytes(body.begin() + at, body.begin() + at + n));
        at += n;
      }
      EXPECT_TRUE(co_await test::waitUntil([&] { return done->load(); }));
      EXPECT_TRUE(got->ok()) << got->err.message();
      EXPECT_TRUE(got->value.body == body);
      EXPECT_EQ(got->value.body.capacity(), kMaxBody);
      cb->Close(Error::none());
    }(c));
  }
}

TEST(Conn, ReadWithLimitsDecidesFromTheHeader) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::size_t len, maxBody;
    int want;
    errKind fails;  // errKind::other: the frame is read
  };
  constexpr std::size_t k64 = 65536;
  std::vector<Case> cases = {
      {"wanted kind at the limit", 1, k64, k64, 1, errKind::other},
      {"any kind", 9, 3, k64, -1, errKind::other},
      {"other kind", 2, 3, k64, 1, errKind::refused},
      {"other kind, too long as well", 2, k64 + 1, k64, 1, errKind::refused},
      {"one byte over the limit", 1, k64 + 1, k64, 1, errKind::tooBig},
      {"the 16 MiB cap holds over a larger limit", 1, kMaxBody + 1, SIZE_MAX, -1, errKind::tooBig},
  };
  test::IoFixture f;
  for (auto& c : cases) {
    f.run([](Case c) -> awaitable<void> {
      test::memStreamPtr a, b;
      std::tie(a, b) = test::memPipe(co_await asio::this_coro::executor);
      auto cb = newConn(b, {}, connSize::small);
      // A refused frame's body is never sent: reading it would hang here.
      bool reads = c.fails == errKind::other;
      co_await writeRaw(*a, header(c.kind, c.len));
      if (reads) co_await writeRaw(*a, Bytes(c.len, 'x'));
      auto r = co_await cb->Read(c.maxBody, c.want);
      if (reads) {
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.err.message();
        EXPECT_EQ(r.value.kind, c.kind) << c.name;
        EXPECT_EQ(r.value.body.size(), c.len) << c.name;
      } else {
        EXPECT_TRUE(r.err.is(c.fails)) << c.name << ": " << r.err.message();
        EXPECT_EQ(r.err.message(), c.fails == errKind::refused ? kUnexpected : kTooBig) << c.name;
      }
      cb->Close(Error::none());
    }(c));
  }
}

TEST(Conn, AdmitKeepsBufferedBytesAndCarriesLargeFramesBothWays) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(ex, 4 << 20);
    auto ca = newConn(a);
    auto cb = newConn(b, {}, connSize::small);

    // Before admission the small side still answers with bursts bigger than
    // its staging area and with frames bigger than its read buffer.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(co_await cb->Send(4, Bytes(300, std::uint8_t(i))));
    EXPECT_FALSE(co_await cb->Send(5, Bytes(100000, 5)));
    for (int i = 0; i < 50; ++i) {
      auto r = co_await ca->Read();
      EXPECT_TRUE(r.ok() && r.value.body == Bytes(300, std::uint8_t(i))) << i;
    }
    auto r5 = co_await ca->Read();
    EXPECT_TRUE(r5.ok() && r5.value.body == Bytes(100000, 5));
    EXPECT_LE(cb->heldBytes(), 16u << 10);

    // The hello and what follows it arrive in one piece, so part of the
    // next frames sits in the small buffer when Admit swaps it.
    Bytes big(3 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
    Bytes wire = header(1, 20);
    wire.insert(wire.end(), 20, 'h');
    for (int i = 0; i < 20; ++i) {
      auto h = header(4, 100);
      wire.insert(wire.end(), h.begin(), h.end());
      wire.insert(wire.end(), 100, std::uint8_t(i));
    }
    auto h = header(8, big.size());
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), big.begin(), big.end());
    co_await writeRaw(*a, wire);

    auto hello = co_await cb->Read(65536, 1);
    EXPECT_TRUE(hello.ok()) << hello.err.message();
    cb->Admit();
    for (int i = 0; i < 20; ++i) {
      auto r = co_await cb->Read();
      EXPECT_TRUE(r.ok() && r.value.kind == 4 && r.value.body == Bytes(100, std::uint8_t(i))) << i;
    }
    auto rb = co_await cb->Read();
    EXPECT_TRUE(rb.ok() && rb.value.body == big);

    EXPECT_FALSE(co_await cb->Send(8, big));
    auto back = co_await ca->Read();
    EXPECT_TRUE(back.ok() && back.value.body == big);
    ca->Close(Error::none());
    cb->Close(Error::none());
  }());
}

// A large frame that trickles in is a sign of life all along, not only once
// it is whole: the liveness watch looks at this.
TEST(Conn, EveryArrivingPieceCountsAsArrival) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    test::memStreamPtr a, b;
    std::tie(a, b) = test::memPipe(ex);
    auto cb = newConn(b);
    auto got = std::make_shared<Result<Frame>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    spawnDetached(ex, readInto(cb, got, done));
    auto before = cb->lastArrival();
    co_await writeRaw(*a, header(8, 1000));
    for (int i = 0; i < 3; ++i) {
      auto seen = cb->lastArrival();
      co_await sleepFor(2ms);  // a later arrival must be a later time
      co_await writeRaw(*a, Bytes(100, 7));
      EXPECT_TRUE(co_await test::waitUntil([&] { return cb->lastArrival() > seen; }));
    }
    EXPECT_GT(cb->lastArrival(), before);
    EXPECT_FALSE(*done) << "the frame is not whole yet";
    cb->Close(Error::none());
  }());
}
