// Two of our nodes against two wireguard-go daemons on the same link: two
// network namespaces joined by a veth pair, wireguard-go in each with the
// kernel's TCP over its TUN device, and our two nodes with their UDP
// sockets on the same veth addresses. One TCP stream and a 1-byte echo go
// through each pair in the same run; the figure that matters is our
// throughput as a share of wireguard-go's.
//
// Needs root, /dev/net/tun, ip, wg and wireguard-go; says which is missing
// and exits 0. Every namespace, device and daemon goes away at the end.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "../../tests/overlay/wg_lab.h"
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

namespace {

struct lab {
  std::string nsA, nsB, veth;
  wglab::wgPeer wgA, wgB;
  ~lab() {
    wgA.down();
    wgB.down();
    for (auto& ns : {nsA, nsB})
      if (!ns.empty()) wglab::sh("ip netns del " + ns);
  }
};

// The kernel's TCP through the two wireguard-go devices: a listener in B,
// a socket made in A, both used from the I/O thread afterwards.
std::pair<double, double> kernelRun(Executor ex, const lab& l) {
  std::optional<asio::ip::tcp::acceptor> acc;
  std::optional<asio::ip::tcp::socket> c;
  auto at = asio::ip::tcp::endpoint(asio::ip::make_address("10.78.0.2"), 5201);
  if (!wglab::inNamespace(l.nsB, [&] { acc.emplace(ex, at); }) ||
      !wglab::inNamespace(l.nsA, [&] {
        c.emplace(ex);
        c->open(asio::ip::tcp::v4());
      }))
    std::abort();
  return wait(ex, [](asio::ip::tcp::acceptor* acc, asio::ip::tcp::socket* c,
                     asio::ip::tcp::endpoint at) -> awaitable<std::pair<double, double>> {
    co_await c->async_connect(at, asio::use_awaitable);
    auto s = co_await acc->async_accept(asio::use_awaitable);
    c->set_option(asio::ip::tcp::no_delay(true));
    s.set_option(asio::ip::tcp::no_delay(true));
    co_return co_await measure(tcpStreamFromSocket(std::move(*c)), tcpStreamFromSocket(std::move(s)));
  }(&*acc, &*c, at));
}

}  // namespace

int main() {
  auto why = wglab::missing({"ip", "wg", "wireguard-go"});
  if (!why.empty()) {
    std::printf("overlay against wireguard-go: skipped, %s\n", why.c_str());
    return 0;
  }
  lab l;
  int id = getpid() % 100000;
  l.nsA = "yarvo-bA-" + std::to_string(id);
  l.nsB = "yarvo-bB-" + std::to_string(id);
  std::string va = "yvba" + std::to_string(id), vb = "yvbb" + std::to_string(id);
  using wglab::sh;
  if (sh("ip netns add " + l.nsA) || sh("ip netns add " + l.nsB) ||
      sh("ip link add " + va + " netns " + l.nsA + " type veth peer name " + vb + " netns " + l.nsB) ||
      sh("ip -n " + l.nsA + " addr add 192.168.78.1/24 dev " + va) ||
      sh("ip -n " + l.nsB + " addr add 192.168.78.2/24 dev " + vb) || sh("ip -n " + l.nsA + " link set " + va + " up") ||
      sh("ip -n " + l.nsB + " link set " + vb + " up")) {
    std::printf("overlay against wireguard-go: cannot build the namespaces and their link\n");
    return 1;
  }
  if (!l.wgA.up(l.nsA, "ybwa" + std::to_string(id), 51001, {"10.78.0.1/24"}) ||
      !l.wgB.up(l.nsB, "ybwb" + std::to_string(id), 51002, {"10.78.0.2/24"}) ||
      !l.wgA.setPeer(l.wgB.publicKey, "10.78.0.2/32", "192.168.78.2:51002") ||
      !l.wgB.setPeer(l.wgA.publicKey, "10.78.0.1/32", "192.168.78.1:51001")) {
    std::printf("overlay against wireguard-go: wireguard-go did not come up: %s%s\n", l.wgA.error.c_str(),
                l.wgB.error.c_str());
    return 1;
  }

  ioPool pool(3);  // one context for the measuring tasks, one per node's device
  auto app = pool.next(), exA = pool.next(), exB = pool.next();
  auto dir = fs::temp_directory_path() / ("yarvo-wgkbench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  nodeConfig ca, cb;
  ca.stateDir = (dir / "a").string();
  cb.stateDir = (dir / "b").string();
  auto ka = loadOrMakeNodeKey(ca.stateDir), kb = loadOrMakeNodeKey(cb.stateDir);
  if (!ka.ok() || !kb.ok()) std::abort();
  ca.hostName = "yarvo-1";
  cb.hostName = "yarvo-2";
  ca.addr4 = asio::ip::make_address_v4("100.64.0.1");
  cb.addr4 = asio::ip::make_address_v4("100.64.0.2");
  auto la = std::make_shared<wgLink>(exA, Endpoint(asio::ip::make_address("192.168.78.1"), 52001));
  auto lb = std::make_shared<wgLink>(exB, Endpoint(asio::ip::make_address("192.168.78.2"), 52002));
  ca.peers.push_back({cb.hostName, PrivateKey::publicOf(kb.value), {cb.addr4}, "192.168.78.2:52002"});
  cb.peers.push_back({ca.hostName, PrivateKey::publicOf(ka.value), {ca.addr4}, ""});
  node a(ca, la), b(cb, lb);
  Error ea, eb;
  if (!wglab::inNamespace(l.nsA, [&] { ea = a.Start(); }) || !wglab::inNamespace(l.nsB, [&] { eb = b.Start(); }) ||
      ea || eb) {
    std::printf("overlay against wireguard-go: our nodes did not start: %s%s\n", ea.message().c_str(),
                eb.message().c_str());
    return 1;
  }
  auto lis = b.Listen(7400);
  if (!lis.ok()) std::abort();

  // Two rounds each, alternating, the better of each kept: the first
  // stream of a pair also pays for its handshake and slow start.
  std::pair<double, double> ours{0, 1e18}, theirs{0, 1e18};
  for (int round = 0; round < 2; round++) {
    auto o = wait(app, [](node* a, ListenerPtr l) -> awaitable<std::pair<double, double>> {
      auto d = co_await a->Dial("100.64.0.2:7400", Clock::now() + 10s, nullptr);
      auto s = co_await l->accept();
      if (!d.ok() || !s.ok()) std::abort();
      co_return co_await measure(d.value, s.value);
    }(&a, lis.value));
    auto k = kernelRun(app, l);
    ours = {std::max(ours.first, o.first), std::min(ours.second, o.second)};
    theirs = {std::max(theirs.first, k.first), std::min(theirs.second, k.second)};
  }

  std::printf("one TCP stream, two of our nodes on a veth link      %8.1f Mbit/s  (%.3f of wireguard-go with kernel TCP, %.0f Mbit/s)\n",
              ours.first * 8 / 1e6, ours.first / theirs.first, theirs.first * 8 / 1e6);
  std::printf("1-byte echo round trip, median                       %8.1f us    (wireguard-go with kernel TCP %.1f us)\n",
              ours.second, theirs.second);
  a.Close();
  b.Close();
  la->close();
  lb->close();
  pool.stop();
  pool.wait();
  fs::remove_all(dir);
  return 0;
}
