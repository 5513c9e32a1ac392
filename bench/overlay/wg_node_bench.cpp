// One TCP stream and a 1-byte echo between two nodes whose links are our
// WireGuard devices on loopback UDP, against the kernel's own loopback TCP
// measured in the same run: the whole overlay path (stack, seal, UDP, open,
// stack) on this machine.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>

#include "stream/tcp.h"
#include "overlay/node.h"
#include "overlay/key/node_key.h"
#include "overlay/wg_link.h"
#include "stream_measure.h"
#include "task/iopool.h"

using namespace yarvo;
using namespace yarvo::overlay;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using benchutil::measure;
using benchutil::wait;

int main() {
  ioPool pool(3);  // one context for the test's tasks, one per node's device
  auto app = pool.next(), exA = pool.next(), exB = pool.next();
  auto dir = fs::temp_directory_path() / ("yarvo-wgbench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  nodeConfig ca, cb;
  ca.stateDir = (dir / "a").string();
  cb.stateDir = (dir / "b").string();
  auto ka = loadOrMakeNodeKey(ca.stateDir), kb = loadOrMakeNodeKey(cb.stateDir);
  ca.hostName = "yarvo-1";
  cb.hostName = "yarvo-2";
  ca.addr4 = asio::ip::make_address_v4("100.64.0.1");
  cb.addr4 = asio::ip::make_address_v4("100.64.0.2");
  ca.addr6 = asio::ip::make_address_v6("fd7a::1");
  cb.addr6 = asio::ip::make_address_v6("fd7a::2");
  auto lo = asio::ip::make_address("127.0.0.1");
  auto la = std::make_shared<wgLink>(exA, Endpoint(lo, 0)), lb = std::make_shared<wgLink>(exB, Endpoint(lo, 0));
  cb.peers.push_back({ca.hostName, PrivateKey::publicOf(ka.value), {ca.addr4}, ""});
  node b(cb, lb);
  if (b.Start()) std::abort();
  ca.peers.push_back({cb.hostName, PrivateKey::publicOf(kb.value), {cb.addr4}, formatEndpoint(lb->localEndpoint())});
  node a(ca, la);
  auto l = b.Listen(7400);
  auto overlay = wait(app, [](node* a, ListenerPtr l) -> awaitable<std::pair<double, double>> {
    auto d = co_await a->Dial("100.64.0.2:7400", Clock::now() + 10s, nullptr);
    auto s = co_await l->accept();
    if (!d.ok() || !s.ok()) std::abort();
    co_return co_await measure(d.value, s.value);
  }(&a, l.value));

  auto kernel = wait(app, []() -> awaitable<std::pair<double, double>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket c(ex);
    co_await c.async_connect(acc.local_endpoint(), asio::use_awaitable);
    auto s = co_await acc.async_accept(asio::use_awaitable);
    c.set_option(asio::ip::tcp::no_delay(true));
    s.set_option(asio::ip::tcp::no_delay(true));
    co_return co_await measure(tcpStreamFromSocket(std::move(c)), tcpStreamFromSocket(std::move(s)));
  }());

  std::printf("one TCP stream through two nodes over our WireGuard  %8.1f Mbit/s  (%.3f of loopback TCP's %.0f Mbit/s)\n",
              overlay.first * 8 / 1e6, overlay.first / kernel.first, kernel.first * 8 / 1e6);
  std::printf("1-byte echo round trip, median                        %8.1f us    (loopback TCP %.1f us)\n",
              overlay.second, kernel.second);
  a.Close();
  b.Close();
  la->close();
  lb->close();
  pool.stop();
  pool.wait();
  fs::remove_all(dir);
  return 0;
}
