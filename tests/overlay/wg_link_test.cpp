// Two nodes whose links are our WireGuard devices on loopback UDP: a TCP
// stream through the stacks, sealed and opened on the way, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "overlay/node.h"
#include "overlay/key/node_key.h"
#include "overlay/wg_link.h"
#include "testutil.h"

using namespace yarvo;
using namespace yarvo::overlay;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(WgLink, Endpoints) {
  struct Case {
    const char* text;
    const char* back;  // empty: refused
  } cases[] = {
      {"127.0.0.1:51820", "127.0.0.1:51820"}, {"[::1]:7", "[::1]:7"},
      {"[fd00::1]:65535", "[fd00::1]:65535"}, {"127.0.0.1", ""},
      {"::1:7", ""},                          {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},                {"[::1]7", ""},
      {"host:80", ""},                        {"127.0.0.1:8x", ""},
  };
  for (auto& c : cases) {
    auto ep = parseEndpoint(c.text);
    EXPECT_EQ(ep ? formatEndpoint(*ep) : "", c.back) << c.text;
  }
  Endpoint mapped(asio::ip::make_address("::ffff:10.1.2.3"), 9);
  EXPECT_EQ(formatEndpoint(mapped), "10.1.2.3:9") << "a dual-stack socket's IPv4 peers read as IPv4";
}

TEST(WgLink, TwoNodesCarryATcpStream) {
  auto dir = fs::temp_directory_path() / ("yarvo-wglink-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  test::IoFixture io, wgA, wgB;
  nodeConfig ca, cb;
  ca.stateDir = (dir / "a").string();
  cb.stateDir = (dir / "b").string();
  auto ka = loadOrMakeNodeKey(ca.stateDir), kb = loadOrMakeNodeKey(cb.stateDir);
  ASSERT_TRUE(ka.ok() && kb.ok());
  ca.hostName = "yarvo-111111111";
  cb.hostName = "yarvo-222222222";
  ca.addr4 = asio::ip::make_address_v4("100.64.0.1");
  cb.addr4 = asio::ip::make_address_v4("100.64.0.2");
  ca.addr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::1");
  cb.addr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::2");
  auto lo = asio::ip::make_address("127.0.0.1");
  auto la = std::make_shared<wgLink>(wgA.ex(), Endpoint(lo, 0)), lb = std::make_shared<wgLink>(wgB.ex(), Endpoint(lo, 0));
  // B learns where A is from A's first initiation.
  cb.peers.push_back({ca.hostName, PrivateKey::publicOf(ka.value), {ca.addr4, ca.addr6}, ""});
  node b(cb, lb);
  ASSERT_FALSE(b.Start());
  ca.peers.push_back({cb.hostName, PrivateKey::publicOf(kb.value), {cb.addr4, cb.addr6}, formatEndpoint(lb->localEndpoint())});
  node a(ca, la);
  ASSERT_FALSE(io.run(a.Up(Clock::now() + 5s)));

  auto l = b.Listen(7400);
  ASSERT_TRUE(l.ok()) << l.err.message();
  io.run([](node* a, ListenerPtr l) -> awaitable<void> {
    for (const char* target : {"100.64.0.2:7400", "[fd7a:115c:a1e0::2]:7400"}) {
      auto dl = co_await a->Dial(target, Clock::now() + 10s, nullptr);
      CO_ASSERT_TRUE(dl.ok());
      auto s = co_await l->accept();
      CO_ASSERT_TRUE(s.ok());
      std::string out(256 * 1024, '\0');
      for (std::size_t i = 0; i < out.size(); i++) out[i] = char(i * 131 + i / 4096);
      EXPECT_FALSE(co_await dl.value->writeAll(asio::buffer(out)));
      std::string in(out.size(), '\0');
      EXPECT_FALSE(co_await readFull(*s.value, asio::buffer(in)));
      EXPECT_TRUE(in == out) << target;
      EXPECT_FALSE(co_await s.value->writeAll(asio::buffer("back", 4)));
      char buf[4];
      EXPECT_FALSE(co_await readFull(*dl.value, asio::buffer(buf)));
      EXPECT_EQ(std::string(buf, 4), "back");
    }
  }(&a, l.value));

  auto st = io.run(b.Status(Clock::now() + 1s));
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st.value.peers.size(), 1u);
  EXPECT_TRUE(st.value.peers[0].online);
  EXPECT_EQ(st.value.peers[0].direct, formatEndpoint(la->localEndpoint())) << "B learned A's endpoint";
  EXPECT_GE(la->device()->stats().packetsOut, 100u) << "the stream went through the tunnel";
  a.Close();
  b.Close();
  fs::remove_all(dir);
}

}  // namespace
