// A whole node (our WireGuard and our TCP/IP stack) against the real thing:
// Debian's wireguard-go on a TUN device in a namespace this test creates,
// with the namespace kernel's TCP behind it. Our node's UDP socket is opened
// in that namespace, so every datagram stays on its loopback. A server on
// each side takes a long stream from the other at the same time, checked by
// SHA-256 over every byte; then the same across 2 % loss made by nftables.
//
// Needs root, /dev/net/tun, wireguard-go, wg, ip and python3 (nft for the
// loss test); skips saying which is missing. The namespace, the daemon, the
// peer programs and the nft table go away even when a check fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <future>

#include "overlay/node.h"
#include "overlay/wg_link.h"
#include "testutil.h"
#include "wg_lab.h"

namespace yarvo::overlay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
#define YARVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YARVO_ASAN 1
#endif
#endif
// ASan makes our sealing and the stack's copies several times slower; the
// optimised build carries the full 64 MiB (the benchmark does as well).
#ifdef YARVO_ASAN
constexpr std::size_t kStream = 16 << 20;
#else
constexpr std::size_t kStream = 64 << 20;
#endif
constexpr std::size_t kLossStream = 16 << 20;

struct sha256 {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  sha256() { EVP_DigestInit_ex(c, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(c); }
  void add(const void* p, std::size_t n) { EVP_DigestUpdate(c, p, n); }
  std::string hex() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(c, d, &n);
    std::string s;
    char two[3];
    for (unsigned i = 0; i < n; i++) {
      std::snprintf(two, sizeof two, "%02x", d[i]);
      s += two;
    }
    return s;
  }
};

// The same bytes the namespace's program would never guess: a splitmix64 run.
void fill(std::vector<std::uint8_t>& b, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(b.data() + i, &z, 8);
  }
}

// How far each direction got, for the message when one stalls.
std::atomic<std::size_t> weSent{0}, weGot{0};

// Dials the namespace's server and sends it total bytes; returns
// "ours|theirs", each "LENGTH SHA256".
awaitable<std::string> sendTo(node* n, std::string target, std::size_t total) {
  auto d = co_await n->Dial(target, Clock::now() + 20s, nullptr);
  if (!d.ok()) co_return "dial " + target + ": " + d.err.message();
  auto& s = *d.value;
  std::uint8_t head[8];
  for (int i = 0; i < 8; i++) head[i] = std::uint8_t(std::uint64_t(total) >> (56 - 8 * i));
  if (co_await s.writeAll(asio::buffer(head))) co_return "write failed";
  std::vector<std::uint8_t> chunk(256 * 1024);
  std::uint64_t state = 0x5eed;
  sha256 h;
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    fill(chunk, state);
    h.add(chunk.data(), chunk.size());
    if (co_await s.writeAll(asio::buffer(chunk))) co_return "write failed";
    weSent += chunk.size();
  }
  std::string reply;
  char c;
  while (reply.size() < 200) {
    auto r = co_await s.readSome(asio::buffer(&c, 1));
    if (!r.ok() || c == '\n') break;
    reply += c;
  }
  s.close();
  co_return std::to_string(total) + " " + h.hex() + "|" + reply;
}

// Takes one connection and reads total bytes; returns "LENGTH SHA256".
awaitable<std::string> receiveFrom(ListenerPtr l, std::size_t total) {
  auto a = co_await l->accept();
  if (!a.ok()) co_return "accept: " + a.err.message();
  auto& s = *a.value;
  std::vector<std::uint8_t> buf(256 * 1024);
  sha256 h;
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await s.readSome(asio::buffer(buf.data(), std::min(buf.size(), total - got)));
    if (!r.ok()) break;
    h.add(buf.data(), r.value);
    got += r.value;
    weGot += r.value;
  }
  if (got == total) co_await s.writeAll(asio::buffer("k", 1));
  co_await sleepFor(200ms);  // the "k" is on its way before our FIN
  s.close();
  co_return std::to_string(got) + " " + h.hex();
}

template <class T>
std::future<T> spawn(Executor ex, awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex, std::move(a), [p](std::exception_ptr e, T v) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(v));
  });
  return f;
}

constexpr const char* kTheirs = "10.77.0.2";
constexpr std::uint16_t kTheirServer = 5001;

wglab::wgPeer* lab = nullptr;
std::string skipWhy;
std::uint16_t theirPort = 0;

class NodeInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab = new wglab::wgPeer;
    skipWhy = wglab::missing({"ip", "wg", "wireguard-go", "python3"});
    if (!skipWhy.empty()) return;
    int id = getpid() % 100000;
    theirPort = static_cast<std::uint16_t>(30000 + id % 9000);
    if (!lab->up("yarvo-node-" + std::to_string(id), "ynd" + std::to_string(id), theirPort,
                 {"10.77.0.2/24", "fd77::2/64"}))
      skipWhy = lab->error;
  }
  static void TearDownTestSuite() {
    lab->down();
    delete lab;
    lab = nullptr;
  }

  void SetUp() override {
    if (!skipWhy.empty()) SKIP_OR_FAIL_ON_CI("node interop skipped: " << skipWhy);
    dir = fs::temp_directory_path() / ("yarvo-nodeinterop-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    nodeConfig c;
    c.stateDir = (dir / "net").string();
    c.hostName = "yarvo-111111111";
    c.addr4 = asio::ip::make_address_v4("10.77.0.1");
    c.addr6 = asio::ip::make_address_v6("fd77::1");
    c.peers.push_back({"yarvo-222222222", lab->publicKey, {asio::ip::make_address(kTheirs)},
                       "127.0.0.1:" + std::to_string(theirPort)});
    ourPort = static_cast<std::uint16_t>(theirPort + 1 + counter++);
    link = std::make_shared<wgLink>(wgIo.ex(), Endpoint(asio::ip::make_address("127.0.0.1"), ourPort));
    ours = std::make_unique<node>(c, link);
    Error err;
    ASSERT_TRUE(wglab::inNamespace(lab->ns, [&] { err = ours->Start(); })) << "setns failed";
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(lab->setPeer(ours->publicKey(), "10.77.0.1/32", "127.0.0.1:" + std::to_string(ourPort)));
    auto l = ours->Listen(7400);
    ASSERT_TRUE(l.ok()) << l.err.message();
    listener = l.value;
  }

  void TearDown() override {
    if (ours) ours->Close();
    for (auto& r : nftRules) wglab::sh(lab->in("nft delete table inet " + r));
    if (lab && lab->daemon > 0) wglab::sh(lab->in("wg set " + lab->dev + " peer " + wglab::b64(publicKeyOr()) + " remove"));
    ours.reset();
    if (link) link->close();
    fs::remove_all(dir);
  }

  Key32 publicKeyOr() { return ours ? ours->publicKey() : Key32{}; }

  // Both directions at once: the namespace's server takes total bytes from
  // our node while our listener takes total bytes from the namespace.
  // Returns the seconds it took; the byte checks are made here.
  double exchange(std::size_t total, std::chrono::seconds limit) {
    wglab::child server, sender;
    if (!server.start(lab->ns, {"python3", WG_PEER_PY, "serve", kTheirs, std::to_string(kTheirServer)}) ||
        server.line(10000) != "ready") {
      ADD_FAILURE() << "the namespace's server did not start";
      return -1;
    }
    weSent = weGot = 0;
    auto t0 = Clock::now();
    auto in = spawn(app.ex(), receiveFrom(listener, total));
    auto out = spawn(app.ex(), sendTo(ours.get(), std::string(kTheirs) + ":" + std::to_string(kTheirServer), total));
    if (!sender.start(lab->ns, {"python3", WG_PEER_PY, "send", "10.77.0.1", "7400", std::to_string(total), "7"})) {
      ADD_FAILURE() << "the namespace's sender did not start";
      return -1;
    }
    auto end = t0 + limit;
    bool done = in.wait_until(end) == std::future_status::ready && out.wait_until(end) == std::future_status::ready;
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done) {
      // Our side's waits end when the node closes; then the futures are due.
      ADD_FAILURE() << "the exchange did not finish within " << limit.count() << " s: we sent " << weSent
                    << " bytes and received " << weGot << " of " << total;
      ours->Close();
      in.wait();
      out.wait();
      return -1;
    }
    std::string got = in.get(), pair = out.get();
    std::string theirSent = sender.line(10000);
    EXPECT_EQ(sender.wait(10000), 0) << "the namespace's sender failed";
    EXPECT_EQ(got, theirSent) << "what our node received differs from what the kernel's TCP sent";
    auto bar = pair.find('|');
    if (bar == std::string::npos) {
      ADD_FAILURE() << pair;
      return -1;
    }
    EXPECT_EQ(pair.substr(bar + 1), pair.substr(0, bar)) << "what the namespace received differs from what we sent";
    EXPECT_EQ(pair.substr(0, bar).substr(0, std::to_string(total).size() + 1), std::to_string(total) + " ");
    return secs;
  }

  test::IoFixture app, wgIo;
  fs::path dir;
  std::uint16_t ourPort = 0;
  std::shared_ptr<wgLink> link;
  std::unique_ptr<node> ours;
  ListenerPtr listener;
  std::vector<std::string> nftRules;
  static inline int counter = 0;
};

TEST_F(NodeInterop, StreamsBothWaysByteForByte) {
  double secs = exchange(kStream, 50s);
  ASSERT_GT(secs, 0);
  std::printf("%zu MiB each way through wireguard-go at once: %.2f s\n", kStream >> 20, secs);
  RecordProperty("seconds", std::to_string(secs));
  auto& st = link->device()->stats();
  EXPECT_GE(st.packetsOut, kStream / 1280) << "the stream went through our WireGuard";
}

TEST_F(NodeInterop, TwoPercentLossStillCarriesTheStream) {
  if (!wglab::have("nft")) SKIP_OR_FAIL_ON_CI("nft is not installed (scripts/setup.sh installs it)");
  // Both directions of the tunnel's UDP on the namespace's loopback lose
  // one datagram in fifty, handshakes included.
  std::string table = "yarvo_loss_" + std::to_string(getpid());
  nftRules.push_back(table);
  std::string rule = "add rule inet " + table + " out udp dport { " + std::to_string(theirPort) + ", " +
                     std::to_string(ourPort) + " } numgen random mod 100 < 2 counter drop";
  ASSERT_EQ(wglab::sh(lab->in("nft add table inet " + table)), 0);
  ASSERT_EQ(wglab::sh(lab->in("nft add chain inet " + table + " out '{ type filter hook output priority 0; }'")), 0);
  ASSERT_EQ(wglab::sh(lab->in("nft '" + rule + "'")), 0);
  double secs = exchange(kLossStream, 55s);
  ASSERT_GT(secs, 0);
  std::printf("%zu MiB each way at once with 2 %% loss: %.2f s\n", kLossStream >> 20, secs);
  RecordProperty("seconds", std::to_string(secs));
  std::string counted = "ip netns exec " + lab->ns + " nft list table inet " + table + " | grep -q 'packets [1-9]'";
  EXPECT_EQ(wglab::sh(counted), 0) << "the rule dropped nothing";
}

}  // namespace
}  // namespace yarvo::overlay
