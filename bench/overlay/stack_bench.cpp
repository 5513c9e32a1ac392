// The userspace TCP/IP stack: one TCP stream's throughput and a 1-byte
// echo's round trip between two of our stacks joined back to back in memory,
// and between two whole nodes (stack and WireGuard) over loopback UDP,
// against the kernel's TCP over loopback through the same Stream code in the
// same run; and the process's resident memory over a 1 GiB transfer.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <filesystem>

#include "stream/tcp.h"
#include "overlay/node.h"
#include "overlay/key/node_key.h"
#include "overlay/node_wg.h"
#include "overlay/stack/pair.h"
#include "task/iopool.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

template <class T>
T runOn(Executor ex, awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(a), [&p](std::exception_ptr e, T v) {
    if (e) std::abort();
    p.set_value(std::move(v));
  });
  return f.get();
}

awaitable<int> sink(ListenerPtr l, std::size_t total) {
  auto s = co_await l->accept();
  if (!s.ok()) co_return 1;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await s.value->readSome(asio::buffer(buf));
    if (!r.ok()) co_return 1;
    got += r.value;
  }
  co_return 0;
}

awaitable<int> echo(ListenerPtr l, int rounds) {
  auto s = co_await l->accept();
  if (!s.ok()) co_return 1;
  std::uint8_t b;
  for (int i = 0; i < rounds; ++i) {
    if (!(co_await s.value->readSome(asio::buffer(&b, 1))).ok()) co_return 1;
    if (co_await s.value->writeAll(asio::buffer(&b, 1))) co_return 1;
  }
  co_return 0;
}

struct figures {
  double mbps = 0;
  double rttMicros = 0;
};

using dialFn = std::function<awaitable<Result<StreamPtr>>()>;

// Sends `total` bytes in 64 KiB writes to a sink on the other context, then
// times `rounds` 1-byte echoes on a second connection.
figures measure(ioPool& pool, ListenerPtr bulk, ListenerPtr pong, dialFn dial, std::size_t total, int rounds) {
  figures f;
  auto recvEx = pool.next(), sendEx = pool.next();
  std::promise<int> sunk;
  auto sunkF = sunk.get_future();
  asio::co_spawn(recvEx, sink(bulk, total), [&sunk](std::exception_ptr, int v) { sunk.set_value(v); });
  auto t0 = Clock::now();
  runOn(sendEx, [](dialFn dial, std::size_t total) -> awaitable<int> {
    auto d = co_await dial();
    if (!d.ok()) std::abort();
    std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
      if (co_await d.value->writeAll(asio::buffer(chunk))) std::abort();
    co_return 0;
  }(dial, total));
  if (sunkF.get() != 0) std::abort();
  f.mbps = static_cast<double>(total) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();

  std::promise<int> echoed;
  auto echoedF = echoed.get_future();
  asio::co_spawn(recvEx, echo(pong, rounds), [&echoed](std::exception_ptr, int v) { echoed.set_value(v); });
  f.rttMicros = runOn(sendEx, [](dialFn dial, int rounds) -> awaitable<double> {
    auto d = co_await dial();
    if (!d.ok()) std::abort();
    std::uint8_t b = 1;
    auto t = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (co_await d.value->writeAll(asio::buffer(&b, 1))) std::abort();
      if (!(co_await d.value->readSome(asio::buffer(&b, 1))).ok()) std::abort();
    }
    co_return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / rounds;
  }(dial, rounds));
  if (echoedF.get() != 0) std::abort();
  return f;
}

}  // namespace

int main() {
  tuneAllocator();
  ioPool pool(2);
  constexpr std::size_t kTotal = 512u << 20;
  constexpr int kRounds = 2000;

  auto kb = tcpListen(pool.first(), "127.0.0.1:0"), kp = tcpListen(pool.first(), "127.0.0.1:0");
  std::string kbAddr = kb.value->addr(), kpAddr = kp.value->addr();
  int n = 0;
  auto kernel = measure(pool, kb.value, kp.value, [&n, kbAddr, kpAddr]() {
    return tcpDial(n++ == 0 ? kbAddr : kpAddr, Clock::now() + 5s);
  }, kTotal, kRounds);

  stackPair net;
  auto sb = net.b->listen(7400), sp = net.b->listen(7401);
  int m = 0;
  stackPtr a = net.a;
  auto ours = measure(pool, sb.value, sp.value, [&m, a]() {
    return a->dial(stackPair::addrB(false), m++ == 0 ? 7400 : 7401, Clock::now() + 5s, nullptr);
  }, kTotal, kRounds);

  std::printf("one TCP stream, %zu MiB:\n", kTotal >> 20);
  std::printf("  kernel TCP over loopback  %8.0f MB/s  (%5.2f Gbit/s)\n", kernel.mbps, kernel.mbps * 8 / 1000);
  std::printf("  two stacks in memory      %8.0f MB/s  (%5.2f Gbit/s)  ratio %.2f\n", ours.mbps, ours.mbps * 8 / 1000,
              ours.mbps / kernel.mbps);
  std::printf("1-byte echo round trip:\n");
  std::printf("  kernel TCP over loopback  %8.1f us\n", kernel.rttMicros);
  std::printf("  two stacks in memory      %8.1f us  ratio %.2f\n", ours.rttMicros, ours.rttMicros / kernel.rttMicros);

  // Two whole nodes over loopback UDP, each device on an I/O thread of its own.
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("yarvo-bench-stack-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ioPool wg(2);
  nodeConfig ca, cb;
  ca.stateDir = (dir / "a").string();
  cb.stateDir = (dir / "b").string();
  ca.addr4 = asio::ip::make_address_v4("100.64.0.1");
  cb.addr4 = asio::ip::make_address_v4("100.64.0.2");
  auto keyA = loadOrMakeNodeKey(ca.stateDir), keyB = loadOrMakeNodeKey(cb.stateDir);
  overlay::PrivateKey pa, pb;
  if (!keyA.ok() || !keyB.ok() || !overlay::PrivateKey::fromBytes(keyA.value, pa) ||
      !overlay::PrivateKey::fromBytes(keyB.value, pb))
    std::abort();
  auto exA = wg.next(), exB = wg.next();
  unsigned short portB = 0;  // free now: B binds it, A must know it
  {
    asio::io_context c;
    asio::ip::udp::socket s(c, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    portB = s.local_endpoint().port();
  }
  ca.peers.push_back({"b", pb.publicKey(), {asio::ip::address(cb.addr4)}, "127.0.0.1:" + std::to_string(portB)});
  cb.peers.push_back({"a", pa.publicKey(), {asio::ip::address(ca.addr4)}, ""});
  node na(ca, newWgLink({exA, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), {}}));
  node nb(cb, newWgLink({exB, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), portB), {}}));
  if (na.Start() || nb.Start()) std::abort();
  auto wb = nb.Listen(7400), wp = nb.Listen(7401);
  int w = 0;
  node* nap = &na;
  auto nodes = measure(pool, wb.value, wp.value, [&w, nap]() {
    return nap->Dial(w++ == 0 ? "100.64.0.2:7400" : "100.64.0.2:7401", Clock::now() + 5s, nullptr);
  }, kTotal / 2, kRounds);
  std::printf("two nodes over loopback UDP (WireGuard and stack):\n");
  std::printf("  one TCP stream            %8.0f MB/s  (%5.2f Gbit/s)  ratio %.2f\n", nodes.mbps, nodes.mbps * 8 / 1000,
              nodes.mbps / kernel.mbps);
  std::printf("  1-byte echo round trip    %8.1f us  ratio %.2f\n", nodes.rttMicros, nodes.rttMicros / kernel.rttMicros);
  na.Close();
  nb.Close();
  wg.stop();
  wg.wait();
  fs::remove_all(dir);

  // Memory over 1 GiB: what a long transfer leaves behind.
  auto lb = net.b->listen(7402), lp = net.b->listen(7403);
  int k = 0;
  std::size_t before = residentBytes();
  measure(pool, lb.value, lp.value, [&k, a]() {
    return a->dial(stackPair::addrB(false), k++ == 0 ? 7402 : 7403, Clock::now() + 5s, nullptr);
  }, std::size_t{1} << 30, 10);
  std::size_t after = residentBytes();
  std::printf("resident memory over a 1 GiB transfer: %.1f MiB before, %.1f MiB after (%+.1f MiB)\n",
              before / 1048576.0, after / 1048576.0, (static_cast<double>(after) - before) / 1048576.0);
  net.closeBoth();
  pool.stop();
  pool.wait();
  return 0;
}
