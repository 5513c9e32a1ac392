#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "files/transfers.h"
#include "stream/tcp.h"
#include "proto/messages.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "yarvo-xfer-XXXXXX").string();
    p = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(p); }
  std::string str() const { return p.string(); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// One side of a session as the host and viewer run it: a read loop that
// offers every frame to the transfers first, and CloseAll at its end.
struct Side {
  std::shared_ptr<conn> k;
  std::shared_ptr<transfers> files;
  std::shared_ptr<Signal> ended;
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::size_t>> chunks;  // (id, data bytes) seen
  std::vector<std::uint32_t> refusals;                        // IDs of refusals seen
  std::vector<std::string> cut;                               // what CloseAll cut off

  bool refused(std::uint32_t id) {
    std::lock_guard lk(mu);
    return std::find(refusals.begin(), refusals.end(), id) != refusals.end();
  }
  std::vector<transfer> arrived;                              // onNew calls

  std::vector<std::size_t> chunkSizes(std::uint32_t id) {
    std::lock_guard lk(mu);
    std::vector<std::size_t> out;
    for (auto& [i, n] : chunks)
      if (i == id) out.push_back(n);
    return out;
  }
};

awaitable<void> readLoop(std::shared_ptr<Side> s) {
  for (;;) {
    auto r = co_await s->k->Read();
    if (r.err) {
      s->k->Close(r.err);
      break;
    }
    if (r.value.kind == msgFileData && r.value.body.size() >= 4) {
      auto& b = r.value.body;
      std::uint32_t id = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      std::lock_guard lk(s->mu);
      s->chunks.emplace_back(id, b.size() - 4);
    }
    if (r.value.kind == msgFileRefuse && r.value.body.size() == 4) {
      auto& b = r.value.body;
      std::lock_guard lk(s->mu);
      s->refusals.push_back((std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
    }
    co_await s->files->Handle(*s->k, r.value.kind, r.value.body);
  }
  auto cut = s->files->CloseAll();
  {
    std::lock_guard lk(s->mu);
    s->cut = std::move(cut);
  }
  s->ended->fire();
}

struct Pair {
  std::shared_ptr<Side> a, b;  // a sends, b receives (either may do both)
};

awaitable<Pair> connectPair(std::string dirA, std::string dirB) {
  auto ex = co_await asio::this_coro::executor;
  auto l = tcpListen(ex, "127.0.0.1:0");
  auto d = co_await tcpDial(l.value->addr(), Clock::now() + 5s);
  auto acc = co_await l.value->accept();
  Pair p{std::make_shared<Side>(), std::make_shared<Side>()};
  p.a->k = newConn(d.value);
  p.b->k = newConn(acc.value);
  for (auto [s, dir] : {std::pair{p.a, dirA}, std::pair{p.b, dirB}}) {
    s->ended = std::make_shared<Signal>(ex);
    std::weak_ptr<Side> w = s;
    s->files = std::make_shared<transfers>(dir, [w](const transfer& t) {
      if (auto s = w.lock()) {
        std::lock_guard lk(s->mu);
        s->arrived.push_back(t);
      }
    });
    spawnDetached(ex, readLoop(s));
  }
  co_return p;
}

// Ends both sides and waits for their read loops, as a session end does.
awaitable<void> endPair(Pair p) {
  p.a->k->Close(Error::none());
  co_await p.a->ended->wait();
  co_await p.b->ended->wait();
}

// An upload whose reads return exactly these sizes, then the end.
ChunkSource readsOf(std::shared_ptr<Bytes> data, std::vector<std::size_t> reads) {
  auto st = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);  // read index, offset
  return [data, reads, st]() -> awaitable<Result<Bytes>> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (st->first >= reads.size()) co_return Result<Bytes>{};
    auto n = reads[st->first++];
    Bytes out(data->begin() + st->second, data->begin() + st->second + n);
    st->second += n;
    co_return Result<Bytes>{std::move(out), Error::none()};
  };
}

// An upload delivered in a single read (none at all for 0 bytes).
ChunkSource readsOf(std::shared_ptr<Bytes> data, std::size_t once) {
  std::vector<std::size_t> reads;
  if (once) reads.push_back(once);
  return readsOf(std::move(data), std::move(reads));
}

// The receiver has seen the end (or abort) of this transfer once its state
// leaves "receiving"; poll the snapshot briefly.
awaitable<nlohmann::json> settled(transfers& t, std::uint32_t id, std::string dir) {
  for (int i = 0; i < 500; ++i) {
    for (auto& j : t.Snapshot())
      if (j["id"] == id && j["dir"] == dir && j["state"] != "receiving" && j["state"] != "sending")
        co_return j;
    co_await sleepFor(5ms);
  }
  co_return nlohmann::json();
}

nlohmann::json find(transfers& t, std::uint32_t id, const char* dir) {
  for (auto& j : t.Snapshot())
    if (j["id"] == id && j["dir"] == dir) return j;
  return {};
}

}  // namespace

TEST(Transfers, FilesArriveWithChunksFollowingTheReads) {
  TempDir a, b;
  test::IoFixture f;
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> reads;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"empty.txt", 0, {}, {}},
      {"big.bin", 65537, {65537}, {65536, 1}},
      {"reads.bin", 65537, {1, 65535, 1}, {1, 65535, 1}},
      {"odd.bin", 200000, {65536, 65536, 65536, 3392}, {65536, 65536, 65536, 3392}},
  };
  f.run([](std::string da, std::string db, Case* cases, std::size_t n) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto& c = cases[i];
      auto data = std::make_shared<Bytes>(pattern(c.size, std::uint8_t(i)));
      auto err = co_await p.a->files->Send(*p.a->k, c.name, c.size, readsOf(data, c.reads));
      EXPECT_FALSE(err) << err.message();
      auto got = co_await settled(*p.b->files, i + 1, "in");
      EXPECT_EQ(got["state"], "received") << c.name;
      EXPECT_EQ(got["name"], c.name);
      EXPECT_EQ(got["done"], c.size);
      EXPECT_EQ(got["path"], db + "/" + c.name);
      EXPECT_EQ(slurp(db + "/" + c.name), std::string(data->begin(), data->end())) << c.name;
      EXPECT_EQ(p.b->chunkSizes(i + 1), c.chunks) << c.name;
      auto out = find(*p.a->files, i + 1, "out");
      EXPECT_EQ(out["state"], "sent");
      EXPECT_EQ(out["done"], c.size);
      EXPECT_FALSE(out.contains("path"));
    }
    {
      std::lock_guard lk(p.b->mu);
      EXPECT_EQ(p.b->arrived.size(), n);
      if (!p.b->arrived.empty()) {
        EXPECT_EQ(p.b->arrived[0].Path, db + "/empty.txt");
      }
    }
    co_await endPair(p);
  }(a.str(), b.str(), cases, std::size(cases)));
}

TEST(Transfers, SameNameTwiceAndHostileNamesStayInTheFolder) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    auto data = std::make_shared<Bytes>(pattern(10, 1));
    std::vector<std::string> names = {"report.pdf", "report.pdf", "..\\..\\report.pdf", "C:\\x\\a|b?.txt"};
    std::vector<std::string> want = {"report.pdf", "report (1).pdf", "report (2).pdf", "a_b_.txt"};
    for (std::uint32_t i = 0; i < 4; ++i) {
      co_await p.a->files->Send(*p.a->k, names[i], 10, readsOf(data, std::size_t(10)));
      auto got = co_await settled(*p.b->files, i + 1, "in");
      EXPECT_EQ(got["name"], want[i]);
      EXPECT_EQ(got["path"], db + "/" + want[i]);
    }
    // The sender lists the cleaned name too.
    EXPECT_EQ(find(*p.a->files, 3, "out")["name"], "report.pdf");
    std::size_t inFolder = 0;
    for (auto& e : fs::directory_iterator(db)) inFolder += e.is_regular_file();
    EXPECT_EQ(inFolder, 4u);
    EXPECT_FALSE(fs::exists(fs::path(db).parent_path() / "report.pdf"));
    co_await endPair(p);
  }(a.str(), b.str()));
}

namespace {
// An upload that yields between reads, so two of them interleave.
ChunkSource slowReads(std::shared_ptr<Bytes> data, std::size_t step) {
  auto off = std::make_shared<std::size_t>(0);
  return [data, step, off]() -> awaitable<Result<Bytes>> {
    co_await sleepFor(1ms);
    auto n = std::min(step, data->size() - *off);
    Bytes out(data->begin() + *off, data->begin() + *off + n);
    *off += n;
    co_return Result<Bytes>{std::move(out), Error::none()};
  };
}

awaitable<void> sendOne(std::shared_ptr<Side> s, std::string name, std::shared_ptr<Bytes> data,
                        std::shared_ptr<Channel<int>> done) {
  auto err = co_await s->files->Send(*s->k, name, data->size(), slowReads(data, 1000));
  EXPECT_FALSE(err) << err.message();
  co_await done->send(1);
}
}  // namespace

TEST(Transfers, TwoUploadsAtOnceQueueAndStrayMessages) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connectPair(da, db);
    auto one = std::make_shared<Bytes>(pattern(40000, 3));
    auto two = std::make_shared<Bytes>(pattern(30000, 9));
    auto done = std::make_shared<Channel<int>>(ex, 2);
    spawnDetached(ex, sendOne(p.a, "one.bin", one, done));
    spawnDetached(ex, sendOne(p.a, "two.bin", two, done));
    // Messages for an ID never announced, or too short to carry one, are
    // dropped without touching the transfers in flight.
    std::vector<std::uint8_t> stray = {0, 0, 0, 99, 1, 2, 3};
    co_await p.a->k->SendLow(msgFileData, std::span<const std::uint8_t>(stray.data(), stray.size()));
    co_await p.a->k->SendLow(msgFileEnd, std::span<const std::uint8_t>(stray.data(), 4));
    co_await p.a->k->SendLow(msgFileEnd, std::span<const std::uint8_t>(stray.data(), 3));
    co_await p.a->k->SendLow(msgFileAbort, std::span<const std::uint8_t>(stray.data(), 2));
    co_await done->receive();
    co_await done->receive();

    for (std::uint32_t id : {1u, 2u}) EXPECT_EQ((co_await settled(*p.b->files, id, "in"))["state"], "received");
    EXPECT_EQ(slurp(db + "/one.bin"), std::string(one->begin(), one->end()));
    EXPECT_EQ(slurp(db + "/two.bin"), std::string(two->begin(), two->end()));
    EXPECT_EQ(p.b->files->Snapshot().size(), 2u);
    // The second waited for the first: one file after the other on the wire.
    int switches = 0;
    {
      std::lock_guard lk(p.b->mu);
      std::vector<std::uint32_t> ids;
      for (auto& [id, n] : p.b->chunks)
        if (id == 1 || id == 2) ids.push_back(id);
      for (std::size_t i = 1; i < ids.size(); ++i) switches += ids[i] != ids[i - 1];
    }
    EXPECT_EQ(switches, 1);
    co_await endPair(p);
  }(a.str(), b.str()));
}

namespace {
// Hands out one chunk, then blocks until the connection is gone, like an
// upload still in progress when the session ends.
ChunkSource stalls(std::shared_ptr<conn> k) {
  auto first = std::make_shared<bool>(true);
  return [k, first]() -> awaitable<Result<Bytes>> {
    if (*first) {
      *first = false;
      co_return Result<Bytes>{pattern(5000, 1), Error::none()};
    }
    co_await k->Done().wait();
    co_return Result<Bytes>{pattern(5000, 2), Error::none()};
  };
}

ChunkSource failsAfterOne() {
  auto first = std::make_shared<bool>(true);
  return [first]() -> awaitable<Result<Bytes>> {
    if (*first) {
      *first = false;
      co_return Result<Bytes>{pattern(5000, 1), Error::none()};
    }
    co_return Result<Bytes>{{}, Error::of("upload broke")};
  };
}

awaitable<void> closeWhenStarted(std::shared_ptr<Side> recv, std::shared_ptr<conn> which) {
  co_await test::becomesTrue([&] { return !recv->chunkSizes(1).empty(); });
  which->Close(Error::of("test ended it"));
}
}  // namespace

TEST(Transfers, SessionEndingMidTransferFailsBothSides) {
  // Either side may be the one that goes away.
  for (bool senderCloses : {true, false}) {
    TempDir a, b;
    test::IoFixture f;
    f.run([](std::string da, std::string db, bool senderCloses) -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto p = co_await connectPair(da, db);
      spawnDetached(ex, closeWhenStarted(p.b, senderCloses ? p.a->k : p.b->k));
      auto err = co_await p.a->files->Send(*p.a->k, "part.bin", 100000, stalls(p.a->k));
      EXPECT_EQ(err.message(), "connection closed");
      co_await p.a->ended->wait();
      co_await p.b->ended->wait();
      EXPECT_EQ(find(*p.a->files, 1, "out")["state"], "failed");
      auto in = find(*p.b->files, 1, "in");
      EXPECT_EQ(in["state"], "failed");
      EXPECT_FALSE(fs::exists(db + "/part.bin"));
      std::lock_guard lk(p.b->mu);
      EXPECT_EQ(p.b->cut, std::vector<std::string>{"part.bin"});
    }(a.str(), b.str(), senderCloses));
  }
}

TEST(Transfers, UploadErrorAbortsAndRemovesThePartialFile) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    auto err = co_await p.a->files->Send(*p.a->k, "broken.bin", 100000, failsAfterOne());
    EXPECT_EQ(err.message(), "upload broke");
    EXPECT_EQ(find(*p.a->files, 1, "out")["state"], "failed");
    EXPECT_EQ((co_await settled(*p.b->files, 1, "in"))["state"], "failed");
    EXPECT_FALSE(fs::exists(db + "/broken.bin"));
    co_await endPair(p);
  }(a.str(), b.str()));
}

namespace {
// An upload that would go on for a long time, one chunk per read; counts
// the reads it was asked for.
ChunkSource endless(std::shared_ptr<int> reads) {
  return [reads]() -> awaitable<Result<Bytes>> {
    co_await sleepFor(1ms);
    if (++*reads > 5000) co_return Result<Bytes>{};
    co_return Result<Bytes>{pattern(1000, 1), Error::none()};
  };
}
}  // namespace

TEST(Transfers, UncreatableFileIsRefusedAndTheSenderStops) {
  TempDir a, b;
  test::IoFixture f;
  // The received-files folder is a plain file, so nothing can be created in it.
  std::ofstream(b.p / "notadir") << "x";
  std::string bad = (b.p / "notadir").string();
  f.run([](std::string da, std::string bad) -> awaitable<void> {
    auto p = co_await connectPair(da, bad);
    auto reads = std::make_shared<int>(0);
    auto err = co_await p.a->files->Send(*p.a->k, "x.bin", 1 << 30, endless(reads));
    EXPECT_TRUE(err.is(errKind::refused)) << err.message();
    EXPECT_EQ(err.message(), kFileRefused);
    EXPECT_LT(*reads, 5000);
    EXPECT_EQ(find(*p.a->files, 1, "out")["state"], "failed");
    EXPECT_TRUE(p.a->refused(1));
    // A later message on the same connection proves the earlier ones were read.
    co_await p.a->k->Send(msgPing, std::string_view{});
    co_await sleepFor(20ms);
    EXPECT_EQ(p.b->files->Snapshot().size(), 0u);
    co_await endPair(p);
    std::lock_guard lk(p.b->mu);
    EXPECT_TRUE(p.b->cut.empty());
  }(a.str(), bad));
}

TEST(Transfers, SeventeenthFileAtOnceIsRefusedUntilOneEnds) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    auto& k = *p.a->k;
    auto idMsg = [](std::uint32_t id, std::vector<std::uint8_t> data) {
      std::vector<std::uint8_t> b = {std::uint8_t(id >> 24), std::uint8_t(id >> 16), std::uint8_t(id >> 8),
                                     std::uint8_t(id)};
      b.insert(b.end(), data.begin(), data.end());
      return b;
    };
    // Raw starts: the sender's own list knows nothing of them.
    for (std::uint32_t id = 1; id <= 17; ++id)
      co_await k.SendJSON(msgFileStart, encode(fileStart{id, "f" + std::to_string(id), 5}));
    co_await test::becomesTrue([&] { return p.a->refused(17); });
    EXPECT_TRUE(p.a->refused(17));
    // Its later chunks and end are dropped and create nothing.
    auto d17 = idMsg(17, {'x'});
    auto e17 = idMsg(17, {});
    co_await k.SendLow(msgFileData, std::span<const std::uint8_t>(d17));
    co_await k.SendLow(msgFileEnd, std::span<const std::uint8_t>(e17));

    // One finished makes room for the next.
    auto d1 = idMsg(1, {'h', 'e', 'l', 'l', 'o'});
    auto e1 = idMsg(1, {});
    co_await k.SendLow(msgFileData, std::span<const std::uint8_t>(d1));
    co_await k.SendLow(msgFileEnd, std::span<const std::uint8_t>(e1));
    EXPECT_EQ((co_await settled(*p.b->files, 1, "in"))["state"], "received");
    co_await k.SendJSON(msgFileStart, encode(fileStart{18, "f18", 5}));
    co_await test::becomesTrue([&] { return !find(*p.b->files, 18, "in").is_null(); });
    EXPECT_EQ(find(*p.b->files, 18, "in")["state"], "receiving");

    auto snap = p.b->files->Snapshot();
    EXPECT_EQ(snap.size(), 17u);
    EXPECT_TRUE(find(*p.b->files, 17, "in").is_null());
    EXPECT_FALSE(fs::exists(db + "/f17"));
    EXPECT_EQ(slurp(db + "/f1"), "hello");
    EXPECT_FALSE(p.a->refused(18));

    co_await endPair(p);
    std::vector<std::string> want;
    for (int id = 2; id <= 16; ++id) want.push_back("f" + std::to_string(id));
    want.push_back("f18");
    std::lock_guard lk(p.b->mu);
    EXPECT_EQ(p.b->cut, want);
    EXPECT_FALSE(fs::exists(db + "/f2"));
    EXPECT_FALSE(fs::exists(db + "/f18"));
  }(a.str(), b.str()));
}

TEST(Transfers, ListKeepsTheNewestThirty) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    auto data = std::make_shared<Bytes>();
    for (int i = 0; i < 31; ++i)
      co_await p.a->files->Send(*p.a->k, "f" + std::to_string(i), 0, readsOf(data, std::size_t(0)));
    auto snap = p.a->files->Snapshot();
    EXPECT_EQ(snap.size(), 30u);
    EXPECT_EQ(snap.front()["id"], 31);
    EXPECT_EQ(snap.back()["id"], 2);
    co_await settled(*p.b->files, 31, "in");
    auto in = p.b->files->Snapshot();
    EXPECT_EQ(in.size(), 30u);
    EXPECT_EQ(in.front()["name"], "f30");
    co_await endPair(p);
  }(a.str(), b.str()));
}

namespace {
// A tiny tmpfs as the received-files folder; skipped where mounting is not allowed.
struct SmallDisk {
  TempDir d;
  bool ok = false;
  SmallDisk() { ok = ::mount("tmpfs", d.p.c_str(), "tmpfs", 0, "size=1m") == 0; }
  ~SmallDisk() {
    if (ok) ::umount2(d.p.c_str(), MNT_DETACH);
  }
};
}  // namespace

TEST(Transfers, FullDiskFailsRemovesThePartAndTheSessionGoesOn) {
  SmallDisk disk;
  if (!disk.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
  TempDir a;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    auto big = std::make_shared<Bytes>(pattern(3 << 20, 5));
    std::vector<std::size_t> reads(48, 65536);
    // The receiver asks the sender to stop; whether that lands before the
    // last chunk has gone out is up to the scheduler.
    auto bigErr = co_await p.a->files->Send(*p.a->k, "big.bin", big->size(), readsOf(big, reads));
    EXPECT_TRUE(!bigErr || bigErr.is(errKind::refused)) << bigErr.message();
    auto got = co_await settled(*p.b->files, 1, "in");
    EXPECT_EQ(got["state"], "failed");
    EXPECT_LT(got["done"].get<std::int64_t>(), std::int64_t(big->size()));
    EXPECT_FALSE(fs::exists(db + "/big.bin"));

    auto small = std::make_shared<Bytes>(pattern(1000, 6));
    EXPECT_FALSE(co_await p.a->files->Send(*p.a->k, "small.bin", 1000, readsOf(small, std::size_t(1000))));
    EXPECT_EQ((co_await settled(*p.b->files, 2, "in"))["state"], "received");
    EXPECT_EQ(slurp(db + "/small.bin"), std::string(small->begin(), small->end()));
    EXPECT_TRUE(p.b->k->Done().fired() == false);
    co_await endPair(p);
  }(a.str(), disk.d.str()));
}

namespace {
// Ends the session at the last moment: the data has gone, the end has not.
ChunkSource closesBeforeTheEnd(std::shared_ptr<conn> k) {
  auto first = std::make_shared<bool>(true);
  return [k, first]() -> awaitable<Result<Bytes>> {
    if (*first) {
      *first = false;
      co_return Result<Bytes>{pattern(100, 1), Error::none()};
    }
    k->Close(Error::of("gone"));
    co_return Result<Bytes>{};
  };
}
}  // namespace

TEST(Transfers, EndThatCannotBeQueuedIsNotASuccess) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    auto err = co_await p.a->files->Send(*p.a->k, "late.bin", 100, closesBeforeTheEnd(p.a->k));
    EXPECT_EQ(err.message(), "connection closed");
    EXPECT_EQ(find(*p.a->files, 1, "out")["state"], "failed");
    co_await p.a->ended->wait();
    co_await p.b->ended->wait();
    EXPECT_FALSE(fs::exists(db + "/late.bin"));
  }(a.str(), b.str()));
}

TEST(Transfers, RepeatedStartIDDropsTheEarlierPartialFile) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto p = co_await connectPair(da, db);
    auto& k = *p.a->k;
    std::vector<std::uint8_t> data = {0, 0, 0, 7, 'h', 'i'};
    co_await k.SendJSON(msgFileStart, encode(fileStart{7, "first.txt", 2}));
    co_await k.SendLow(msgFileData, std::span<const std::uint8_t>(data.data(), data.size()));
    // Starts overtake data on the wire, so let the first chunk land first.
    co_await test::becomesTrue([&] { return find(*p.b->files, 7, "in")["done"] == 2; });
    co_await k.SendJSON(msgFileStart, encode(fileStart{7, "second.txt", 2}));
    co_await k.SendLow(msgFileData, std::span<const std::uint8_t>(data.data(), data.size()));
    co_await k.SendLow(msgFileEnd, std::span<const std::uint8_t>(data.data(), 4));
    // Both carry ID 7: wait for the newer one to finish.
    co_await test::becomesTrue([&] { return p.b->files->Snapshot()[0]["state"] == "received"; });
    auto snap = p.b->files->Snapshot();
    EXPECT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0]["name"], "second.txt");
    EXPECT_EQ(snap[0]["state"], "received");
    EXPECT_EQ(snap[1]["name"], "first.txt");
    EXPECT_EQ(snap[1]["state"], "failed");
    EXPECT_FALSE(fs::exists(db + "/first.txt"));
    EXPECT_EQ(slurp(db + "/second.txt"), "hi");
    co_await endPair(p);
  }(a.str(), b.str()));
}

namespace {
awaitable<void> sendAndKeep(std::shared_ptr<Side> s, std::string name, std::shared_ptr<Bytes> data,
                            std::shared_ptr<Error> out, std::shared_ptr<Signal> done) {
  *out = co_await s->files->Send(*s->k, name, data->size(), slowReads(data, 1000));
  done->fire();
}

awaitable<bool> seen(std::function<bool()> cond) {
  co_await test::becomesTrue([&] { return cond(); });
  co_return cond();
}
}  // namespace

TEST(Transfers, CancelledFromEitherSideStopsTheSenderAndRemovesThePart) {
  struct Case {
    bool byReceiver;
    const char* senderState;
    const char* receiverState;
    errKind sendErr;
  } cases[] = {
      // The receiver refuses the rest; the sender stops at its next chunk.
      {true, "failed", "cancelled", errKind::refused},
      // The sender aborts; the receiver gives the part up.
      {false, "cancelled", "failed", errKind::cancelled},
  };
  for (const auto& c : cases) {
    TempDir a, b;
    test::IoFixture f;
    f.run([](std::string da, std::string db, Case c) -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto p = co_await connectPair(da, db);
      auto data = std::make_shared<Bytes>(pattern(4000000, 5));
      auto err = std::make_shared<Error>();
      auto done = std::make_shared<Signal>(ex);
      spawnDetached(ex, sendAndKeep(p.a, "big.bin", data, err, done));
      EXPECT_TRUE(co_await seen([&] { return !p.b->chunkSizes(1).empty(); }));
      auto running = find(*p.b->files, 1, "in");
      EXPECT_EQ(running["state"], "receiving");
      auto cancel = c.byReceiver ? co_await p.b->files->Cancel(*p.b->k, 1, "in")
                                 : co_await p.a->files->Cancel(*p.a->k, 1, "out");
      EXPECT_FALSE(cancel) << cancel.message();
      co_await done->wait();
      EXPECT_TRUE(err->is(c.sendErr)) << err->message();
      EXPECT_EQ(find(*p.a->files, 1, "out")["state"], c.senderState);
      EXPECT_EQ((co_await settled(*p.b->files, 1, "in"))["state"], c.receiverState);
      EXPECT_TRUE(co_await seen([&] { return !fs::exists(db + "/big.bin"); })) << "the part is still there";
      // Far from all of it went: the sender really stopped.
      EXPECT_LT(find(*p.a->files, 1, "out")["done"].get<std::int64_t>(), 4000000);
      // Nothing left to cancel.
      EXPECT_TRUE(c.byReceiver ? co_await p.b->files->Cancel(*p.b->k, 1, "in")
                               : co_await p.a->files->Cancel(*p.a->k, 1, "out"));
      co_await endPair(p);
      std::lock_guard lk(p.b->mu);
      EXPECT_TRUE(p.b->cut.empty());
    }(a.str(), b.str(), c));
  }
}

TEST(Transfers, AQueuedFileWaitsItsTurnAndCanBeCancelledThere) {
  TempDir a, b;
  test::IoFixture f;
  f.run([](std::string da, std::string db) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connectPair(da, db);
    auto first = std::make_shared<Bytes>(pattern(200000, 1));
    auto second = std::make_shared<Bytes>(pattern(1000, 2));
    auto third = std::make_shared<Bytes>(pattern(3000, 3));
    std::shared_ptr<Error> errs[3] = {std::make_shared<Error>(), std::make_shared<Error>(), std::make_shared<Error>()};
    std::shared_ptr<Signal> dones[3] = {std::make_shared<Signal>(ex), std::make_shared<Signal>(ex),
                                        std::make_shared<Signal>(ex)};
    spawnDetached(ex, sendAndKeep(p.a, "first.bin", first, errs[0], dones[0]));
    EXPECT_TRUE(co_await seen([&] { return !p.b->chunkSizes(1).empty(); }));
    spawnDetached(ex, sendAndKeep(p.a, "second.bin", second, errs[1], dones[1]));
    spawnDetached(ex, sendAndKeep(p.a, "third.bin", third, errs[2], dones[2]));
    EXPECT_TRUE(co_await seen([&] { return find(*p.a->files, 3, "out")["state"] == "queued"; }));
    EXPECT_EQ(find(*p.a->files, 2, "out")["state"], "queued");
    EXPECT_FALSE(co_await p.a->files->Cancel(*p.a->k, 2, "out"));
    for (auto& d : dones) co_await d->wait();
    EXPECT_FALSE(*errs[0]);
    EXPECT_TRUE(errs[1]->is(errKind::cancelled)) << errs[1]->message();
    EXPECT_FALSE(*errs[2]);
    EXPECT_EQ(find(*p.a->files, 2, "out")["state"], "cancelled");
    EXPECT_EQ((co_await settled(*p.b->files, 3, "in"))["state"], "received");
    // The cancelled one never reached the other side.
    EXPECT_TRUE(find(*p.b->files, 2, "in").is_null());
    EXPECT_FALSE(fs::exists(db + "/second.bin"));
    EXPECT_EQ(slurp(db + "/third.bin"), std::string(third->begin(), third->end()));
    co_await endPair(p);
  }(a.str(), b.str()));
}

TEST(Transfers, RunningTransfersShowTheirSpeedAndTimeLeft) {
  auto now = Clock::now();
  struct Case {
    const char* state;
    std::int64_t size, done;
    Clock::duration ran;
    std::optional<std::int64_t> rate, left;
  } cases[] = {
      {"sending", 1000, 250, 1s, 250, 3},
      {"receiving", 1000, 300, 2s, 150, 5},  // 700 bytes at 150/s: rounded up
      {"sending", 1000, 250, 100ms, {}, {}},  // too early to say
      {"sending", 1000, 0, 1s, 0, {}},        // nothing moved yet: no time left to show
      {"sent", 1000, 1000, 1s, {}, {}},
      {"queued", 1000, 0, 5s, {}, {}},
  };
  for (const auto& c : cases) {
    transfer t;
    t.State = c.state;
    t.Size = c.size;
    t.Done = c.done;
    t.started = now - c.ran;
    auto j = toJSON(t, now);
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.done));
    EXPECT_EQ(j.contains("rate"), c.rate.has_value());
    if (c.rate) EXPECT_EQ(j["rate"], *c.rate);
    EXPECT_EQ(j.contains("left"), c.left.has_value());
    if (c.left) EXPECT_EQ(j["left"], *c.left);
  }
}
