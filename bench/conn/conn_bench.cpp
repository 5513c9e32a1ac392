// Throughput of the message connection over loopback TCP, as ratios against
// a plain socket writer measured in the same run, and the number of write
// calls a burst of small frames costs (counted by a wrapping stream).
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream/tcp.h"
#include "proto/conn.h"
#include "task/iopool.h"

using namespace yarvo;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 5;  // best of, to keep a noisy machine out of the verdict

class countingStream final : public Stream {
 public:
  explicit countingStream(StreamPtr s) : s_(std::move(s)) {}
  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer b) override { return s_->readSome(b); }
  awaitable<Error> writeAll(asio::const_buffer b) override {
    ++writes;
    return s_->writeAll(b);
  }
  awaitable<Error> writeAllv(std::span<const asio::const_buffer> b) override {
    ++writes;
    return s_->writeAllv(b);
  }
  void close() override { s_->close(); }
  void setReadDeadline(Clock::time_point t) override { s_->setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { s_->setWriteDeadline(t); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }
  Executor executor() override { return s_->executor(); }
  std::atomic<long> writes{0};

 private:
  StreamPtr s_;
};

// The receiving end: drains the socket and lets the sender wait for a mark.
struct sink {
  explicit sink(Executor ex) : note(ex, 1) {}
  std::atomic<std::uint64_t> got{0}, mark{~0ull};
  Channel<char> note;
};

awaitable<void> drain(tcp::socket s, std::shared_ptr<sink> k, std::uint64_t total) {
  std::vector<std::uint8_t> buf(262144);
  while (k->got < total) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useAwait);
    if (ec) break;
    if ((k->got += n) >= k->mark) k->note.trySend(0);
  }
  k->note.trySend(0);
}

awaitable<void> waitFor(std::shared_ptr<sink> k, std::uint64_t mark) {
  k->mark = mark;
  while (k->got < mark) co_await receiveFor(k->note, 10ms);
}

struct pair_ {
  tcp::socket a, b;
};

// The receiving end lives on its own I/O thread, as the peer process would.
Executor peerEx;

awaitable<pair_> connectPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  auto [ce] = co_await a.async_connect(acc.local_endpoint(), useAwait);
  auto [ae, b] = co_await acc.async_accept(peerEx, useAwait);
  if (ce || ae) throw std::runtime_error("loopback connect failed");
  a.set_option(tcp::no_delay(true));
  co_return pair_{std::move(a), std::move(b)};
}

Bytes header(std::uint8_t kind, std::size_t n) {
  return {kind, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// --- workloads; each returns seconds and fills the write count ------------

struct run {
  double secs = 0;
  long writes = 0;
};

// Plain writer, one frame per write call: header and body gathered, no copy.
awaitable<run> plainFrames(std::size_t body, int frames, int perWrite) {
  auto ex = co_await asio::this_coro::executor;
  auto p = co_await connectPair();
  std::uint64_t total = std::uint64_t(body + kFrameHeader) * frames;
  auto k = std::make_shared<sink>(ex);
  spawnDetached(peerEx, drain(std::move(p.b), k, total));
  // perWrite frames leave together, as one ready buffer (the ideal writer).
  Bytes chunk;
  Bytes payload(body, 7);
  for (int i = 0; i < perWrite; ++i) {
    auto h = header(4, body);
    chunk.insert(chunk.end(), h.begin(), h.end());
    chunk.insert(chunk.end(), payload.begin(), payload.end());
  }
  auto t0 = Clock::now();
  run r;
  for (int i = 0; i < frames; i += perWrite) {
    co_await asio::async_write(p.a, asio::buffer(chunk), useAwait);
    ++r.writes;
  }
  co_await waitFor(k, total);
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  co_return r;
}

// conn, frames of `body` bytes in bursts of `burst`; isolated bursts wait
// until the receiver has the whole burst before the next (a screen update
// waiting for its acknowledgement), otherwise they follow back to back.
awaitable<run> connFrames(std::size_t body, int frames, int burst, bool isolated) {
  auto ex = co_await asio::this_coro::executor;
  auto p = co_await connectPair();
  std::uint64_t total = std::uint64_t(body + kFrameHeader) * frames;
  auto k = std::make_shared<sink>(ex);
  spawnDetached(peerEx, drain(std::move(p.b), k, total));
  auto cs = std::make_shared<countingStream>(tcpStreamFromSocket(std::move(p.a)));
  auto c = newConn(cs);
  Bytes payload(body, 7);
  auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    if (auto e = co_await c->Send(4, payload)) throw std::runtime_error(e.message());
    if (isolated && (i + 1) % burst == 0) co_await waitFor(k, std::uint64_t(body + kFrameHeader) * (i + 1));
  }
  co_await waitFor(k, total);
  run r;
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.writes = cs->writes;
  c->Close(Error::none());
  co_return r;
}

// Isolated bursts for the plain writer: one write per burst, then the wait.
awaitable<run> plainBursts(std::size_t body, int frames, int burst) {
  auto ex = co_await asio::this_coro::executor;
  auto p = co_await connectPair();
  std::uint64_t per = body + kFrameHeader;
  std::uint64_t total = per * frames;
  auto k = std::make_shared<sink>(ex);
  spawnDetached(peerEx, drain(std::move(p.b), k, total));
  Bytes chunk;
  for (int i = 0; i < burst; ++i) {
    auto h = header(4, body);
    chunk.insert(chunk.end(), h.begin(), h.end());
    chunk.insert(chunk.end(), body, 7);
  }
  auto t0 = Clock::now();
  run r;
  for (int i = 0; i < frames; i += burst) {
    co_await asio::async_write(p.a, asio::buffer(chunk), useAwait);
    ++r.writes;
    co_await waitFor(k, per * (i + burst));
  }
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  co_return r;
}

// Runs the plain writer and conn in turns and keeps each one's best, so a
// burst of load from elsewhere on the machine hits both alike.
template <class P, class C>
std::pair<run, run> compare(Executor io, P plain, C viaConn) {
  run bp, bc;
  for (int i = 0; i < kRuns; ++i) {
    run p = asio::co_spawn(io, plain(), asio::use_future).get();
    run c = asio::co_spawn(io, viaConn(), asio::use_future).get();
    if (i == 0 || p.secs < bp.secs) bp = p;
    if (i == 0 || c.secs < bc.secs) bc = c;
  }
  return {bp, bc};
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();  // as the program does
  // An argument picks one workload (big, bursts, isolated), for profiling.
  std::string only = argc > 1 ? argv[1] : "";
  auto want = [&](const char* w) { return only.empty() || only == w; };
  // As in the program: one io_context per I/O thread, the sender and its
  // connection on one, the receiving end on another.
  ioPool pool(2);
  Executor io = pool.next();
  peerEx = pool.next();

  bool pass = true;
  auto report = [&](const char* what, double value, double need, bool atLeast) {
    bool ok = atLeast ? value >= need : value <= need;
    pass = pass && ok;
    std::printf("%-58s %8.3f  (%s %.2f) %s\n", what, value, atLeast ? "need >=" : "need <=", need, ok ? "ok" : "FAIL");
  };

  // 64 KiB frames: 8 Ki of them, half a GiB.
  constexpr std::size_t big = 65536;
  constexpr int bigN = 8192;
  if (want("big")) {
  auto [pb, cb] = compare(io, [] { return plainFrames(big, bigN, 1); }, [] { return connFrames(big, bigN, 1, false); });
  double mb = double(big + kFrameHeader) * bigN / 1e6;
  std::printf("64 KiB frames: plain %.0f MB/s, conn %.0f MB/s\n", mb / pb.secs, mb / cb.secs);
  report("64 KiB frames, conn / plain throughput", pb.secs / cb.secs, 0.9, true);
  }

  // Bursts of 100 frames of 200 bytes.
  constexpr std::size_t small = 200;
  constexpr int burst = 100;
  constexpr int smallN = 1000000;
  double sb = double(small + kFrameHeader) * smallN / 1e6;
  if (want("bursts")) {
  auto [pc, cc] = compare(io, [] { return plainFrames(small, smallN, burst); },
                          [] { return connFrames(small, smallN, burst, false); });
  std::printf("back-to-back bursts: plain %.0f MB/s, conn %.0f MB/s, conn writes/burst %.3f\n", sb / pc.secs,
              sb / cc.secs, double(cc.writes) * burst / smallN);
  // For information: with no pause at all this measures the queue's cost per
  // frame rather than bursts; the goals below are for bursts as the screen
  // stream sends them, each followed by a wait for the viewer.
  std::printf("%-58s %8.3f  (no goal)\n", "bursts back to back, conn / plain byte throughput", pc.secs / cc.secs);
  }

  constexpr int isoN = 200000;
  double si = double(small + kFrameHeader) * isoN / 1e6;
  if (want("isolated")) {
  auto [pi, ci] = compare(io, [] { return plainBursts(small, isoN, burst); },
                          [] { return connFrames(small, isoN, burst, true); });
  std::printf("isolated bursts: plain %.0f MB/s, conn %.0f MB/s\n", si / pi.secs, si / ci.secs);
  report("isolated bursts, conn write calls per burst", double(ci.writes) * burst / isoN, 2, false);
  report("isolated bursts, conn / plain byte throughput", pi.secs / ci.secs, 0.5, true);
  }

  pool.stop();
  std::printf("bench_conn: %s\n", pass ? "all goals met" : "some goals missed");
  return 0;
}
