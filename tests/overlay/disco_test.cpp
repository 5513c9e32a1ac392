// Path finding without a service: the bytes (pings, pongs, STUN answers,
// relay frames, the service's peer lists) and two nodes' paths over a
// memory link whose tap plays the network.
#include <gtest/gtest.h>

#include <future>

#include "overlay/coord/api.h"
#include "overlay/paths/disco.h"
#include "overlay/paths/magic_bind.h"
#include "overlay/paths/stun_probe.h"
#include "overlay/wg_link.h"
#include "overlay/wg/messages.h"
#include "testutil.h"
#include "wg_testutil.h"

using namespace yarvo;
using namespace yarvo::overlay;
using namespace std::chrono_literals;

namespace {

struct keyPair {
  PrivateKey priv = PrivateKey::generate();
  SecretKey raw() const { return priv.rawBytes(); }
  const Key32& pub() const { return priv.publicKey(); }
};

SecretKey shared(const keyPair& a, const keyPair& b) {
  SecretKey k;
  EXPECT_TRUE(discoKey(a.priv, b.pub(), k));
  return k;
}

TEST(Disco, SealedMessagesOpenOnlyUnderTheirKey) {
  keyPair a, b, c;
  auto ab = shared(a, b);
  EXPECT_TRUE(ctEqual(ab, shared(b, a)));
  discoMsg pong{discoType::pong, {}, Endpoint(asio::ip::make_address("203.0.113.7"), 41641)};
  pong.txid[0] = 9;
  auto bytes = sealDisco(a.pub(), ab, pong);
  ASSERT_EQ(discoSender(bytes), a.pub());
  auto m = openDisco(bytes, ab);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, discoType::pong);
  EXPECT_EQ(m->txid, pong.txid);
  EXPECT_EQ(m->observed, pong.observed);  // IPv4 comes back as IPv4, not mapped

  auto v6 = sealDisco(a.pub(), ab, {discoType::pong, {}, Endpoint(asio::ip::make_address("2001:db8::5"), 7)});
  EXPECT_EQ(openDisco(v6, ab)->observed.address().to_string(), "2001:db8::5");

  // c claims to be a: the key it can make with b is not a's.
  auto forged = sealDisco(a.pub(), shared(c, b), {discoType::ping, {}, {}});
  EXPECT_FALSE(openDisco(forged, shared(b, a)));
  // Any changed byte fails, the claimed sender's key included.
  for (std::size_t i : {std::size_t(4), std::size_t(40), bytes.size() - 1}) {
    auto bad = bytes;
    bad[i] ^= 1;
    EXPECT_FALSE(openDisco(bad, ab)) << i;
  }
  // Cut short or grown: never read past the end, never opened.
  for (std::size_t n : {std::size_t(0), std::size_t(3), std::size_t(60), bytes.size() - 1})
    EXPECT_FALSE(openDisco(Bytes(bytes.data(), n), ab)) << n;
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(openDisco(longer, ab));
}

TEST(Disco, NeverMistakenForWireGuardOrStun) {
  keyPair a, b;
  auto ping = sealDisco(a.pub(), shared(a, b), {discoType::ping, {}, {}});
  EXPECT_TRUE(isDisco(ping));
  EXPECT_EQ(messageType(ping), 0);
  EXPECT_FALSE(isStunResponse(ping));
  std::vector<std::uint8_t> init(148, 0);
  init[0] = 1;
  EXPECT_FALSE(isDisco(init));
}

TEST(Stun, ReadsTheMappedAddress) {
  TxId tx;
  for (int i = 0; i < 12; i++) tx[i] = std::uint8_t(i + 1);
  auto req = stunRequest(tx);
  ASSERT_EQ(req.size(), 44u) << "padded to the longest answer";
  EXPECT_EQ(wgtest::hex(req).substr(0, 16), "000100182112a442");
  // A success response with XOR-MAPPED-ADDRESS 192.0.2.1:32853 (the
  // cookie's top half xored into the port, its bytes into the address).
  auto head = [&](std::uint16_t len) {
    std::vector<std::uint8_t> m{0x01, 0x01, std::uint8_t(len >> 8), std::uint8_t(len), 0x21, 0x12, 0xA4, 0x42};
    m.insert(m.end(), tx.begin(), tx.end());
    return m;
  };
  auto xor4 = head(12);
  for (auto b : std::vector<std::uint8_t>{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43})
    xor4.push_back(b);
  auto got = parseStunResponse(xor4, tx);
  ASSERT_TRUE(got);
  EXPECT_EQ(formatEndpoint(*got), "192.0.2.1:32853");
  // A plain MAPPED-ADDRESS (an older server) does too.
  auto plain4 = head(12);
  for (auto b : std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1f, 0x90, 10, 0, 0, 9})
    plain4.push_back(b);
  EXPECT_EQ(formatEndpoint(*parseStunResponse(plain4, tx)), "10.0.0.9:8080");

  TxId other = tx;
  other[0] ^= 1;
  EXPECT_FALSE(parseStunResponse(xor4, other));  // someone else's answer
  auto cut = xor4;
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(parseStunResponse(cut, tx));  // claims more than it has
  auto overlong = xor4;
  overlong[23] = 0x40;  // attribute length past the message
  EXPECT_FALSE(parseStunResponse(overlong, tx));
  EXPECT_FALSE(parseStunResponse(head(0), tx));  // no address at all
}

TEST(RelayFrame, KeyThenPayloadWithinLimits) {
  Key32 k{};
  k[0] = 7;
  std::vector<std::uint8_t> payload{1, 2, 3};
  auto f = makeRelayFrame(k, payload);
  auto r = parseRelayFrame(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, k);
  EXPECT_EQ(std::vector<std::uint8_t>(r->payload.begin(), r->payload.end()), payload);
  EXPECT_TRUE(parseRelayFrame(std::vector<std::uint8_t>(32)));  // an empty payload is a payload
  EXPECT_FALSE(parseRelayFrame(std::vector<std::uint8_t>(31)));
  EXPECT_FALSE(parseRelayFrame(std::vector<std::uint8_t>(32 + kRelayMaxPayload + 1)));
}

TEST(CoordAnswers, BadPeersAreLeftOutWhole) {
  std::string k1(64, 'a'), k2(64, 'b');
  auto j = nlohmann::json::parse(R"({"v": 7, "removed": [")" + k2 + R"(", "zz"],
    "peers": [
      {"node_key": ")" + k1 + R"(", "host_name": "yarvo-123456789", "addrs": ["100.64.0.2", "fd7a::2"],
       "endpoints": ["192.0.2.1:41641", "nonsense", "[2001:db8::1]:41641"], "relay": "yarvo", "online": true},
      {"node_key": "short", "host_name": "yarvo-1"},
      {"node_key": ")" + k2 + R"(", "host_name": "yarvo-2", "addrs": ["not an address"]},
      {"node_key": ")" + k2 + R"(", "host_name": 5}
    ]})");
  auto p = parsePoll(j);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 7u);
  ASSERT_EQ(p->peers.size(), 1u);
  auto& peer = p->peers[0];
  EXPECT_EQ(keyHex(peer.key), k1);
  EXPECT_EQ(peer.addrs.size(), 2u);
  EXPECT_EQ(peer.endpoints.size(), 2u);  // the one that is not an endpoint is skipped
  EXPECT_TRUE(peer.online);
  ASSERT_EQ(p->removed.size(), 1u);
  EXPECT_FALSE(p->full);
  EXPECT_TRUE(parsePoll(nlohmann::json::parse(R"({"v": 8, "full": true, "peers": []})"))->full);
  EXPECT_FALSE(parsePoll(nlohmann::json::parse(R"({"v": -1})")));
  EXPECT_FALSE(parsePoll(nlohmann::json::parse(R"([1])")));
  EXPECT_FALSE(parseRegister(nlohmann::json::parse(R"({"addr4": "fd00::1"})")));
}

// Two binds on a memory link; the tap drops what the test's "network" would.
struct pathPair {
  test::IoFixture io;
  keyPair ka, kb;
  Endpoint ea{asio::ip::make_address("192.0.2.1"), 1000}, eb{asio::ip::make_address("198.51.100.2"), 2000};
  MemoryLink link = memoryBindPair(io.ex(), ea, eb);
  std::shared_ptr<magicBind> a, b;
  std::atomic<int> gotA{0}, gotB{0};
  std::atomic<bool> cut{false};
  std::function<bool(Endpoint&, const Endpoint&, std::vector<std::uint8_t>&)> extraTap;

  pathPair() {
    pathTiming t;
    t.tick = 20ms;
    t.heartbeat = 60ms;
    t.directTimeout = 200ms;
    t.upgradeMin = 50ms;
    t.upgradeMax = 200ms;
    *link.tap = [this](Endpoint& from, const Endpoint& to, std::vector<std::uint8_t>& d) {
      if (cut) return false;
      return !extraTap || extraTap(from, to, d);
    };
    a = magicBind::create(io.ex(), {link.a, ka.raw(), t, {}, {}}).value;
    b = magicBind::create(io.ex(), {link.b, kb.raw(), t, {}, {}}).value;
    on([this] {
      a->start([this](const Endpoint&, std::span<std::uint8_t>) { gotA++; });
      b->start([this](const Endpoint&, std::span<std::uint8_t>) { gotB++; });
    });
  }
  ~pathPair() {
    on([this] {
      a->close();
      b->close();
    });
  }
  template <class F>
  auto on(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io.ex(), [&task] { task(); });
    return fut.get();
  }
  std::string directOf(magicBind& m) {
    return on([&m] {
      auto p = m.paths();
      return p.empty() ? std::string() : p[0].direct;
    });
  }
  bool waitDirect(magicBind& m, bool want, std::chrono::milliseconds within = 5000ms) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (!directOf(m).empty() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(Paths, FirstDirectPongMakesTheDirectPathAndSilenceUndoesIt) {
  pathPair p;
  Endpoint nameB = p.on([&] { return p.a->addPeer(p.kb.pub(), {p.eb}, "yarvo-b"); });
  p.on([&] { return p.b->addPeer(p.ka.pub(), {p.ea}, "yarvo-a"); });
  ASSERT_TRUE(p.waitDirect(*p.a, true));
  ASSERT_TRUE(p.waitDirect(*p.b, true));
  EXPECT_EQ(p.directOf(*p.a), "198.51.100.2:2000");

  // WireGuard's datagrams now go straight to the peer's endpoint and arrive
  // under the peer's name.
  int before = p.gotB;
  std::vector<std::uint8_t> wg(32, 0);
  wg[0] = 4;
  p.on([&] { p.a->send(nameB, wg); });
  auto until = Clock::now() + 2s;
  while (p.gotB == before && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GT(p.gotB, before);

  // The path goes quiet: no relay here, so the stale endpoint is all there
  // is, but the status no longer calls it direct.
  p.cut = true;
  EXPECT_TRUE(p.waitDirect(*p.a, false));
  EXPECT_GE(p.a->stats().fallbacks.load(), 1u);
  // And it heals by itself: the relayed peer keeps trying.
  p.cut = false;
  EXPECT_TRUE(p.waitDirect(*p.a, true));
}

TEST(Paths, ForgedAndUnprovenDatagramsAreIgnored) {
  pathPair p;
  keyPair mallory;
  // b knows a, but a never pings (it does not know b): only mallory talks.
  p.on([&] { return p.b->addPeer(p.ka.pub(), {}, "yarvo-a"); });
  std::atomic<int> pongs{0};
  p.extraTap = [&](Endpoint&, const Endpoint& to, std::vector<std::uint8_t>& d) {
    if (to == p.ea && isDisco(d)) pongs++;
    return true;
  };
  // A ping that claims to be a's but is sealed with mallory's key, one
  // garbled ping of a's own, and one from a key b has never heard of.
  auto forged = sealDisco(p.ka.pub(), shared(mallory, p.kb), {discoType::ping, {}, {}});
  auto garbled = sealDisco(p.ka.pub(), shared(p.ka, p.kb), {discoType::ping, {}, {}});
  garbled[70] ^= 0x80;
  auto stranger = sealDisco(mallory.pub(), shared(mallory, p.kb), {discoType::ping, {}, {}});
  std::vector<std::uint8_t> wg(32, 0);
  wg[0] = 4;
  p.on([&] {
    for (auto* d : {&forged, &garbled, &stranger, &wg}) p.link.a->send(p.eb, *d);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pongs.load(), 0);
  EXPECT_EQ(p.b->stats().discoRejected.load(), 3u);
  // The WireGuard datagram came from an address no ping has proven.
  EXPECT_EQ(p.gotB.load(), 0);
  EXPECT_EQ(p.b->stats().unprovenDropped.load(), 1u);
  EXPECT_TRUE(p.directOf(*p.b).empty());

  // A real ping from a is answered, and proves a's address.
  auto real = sealDisco(p.ka.pub(), shared(p.ka, p.kb), {discoType::ping, {}, {}});
  p.on([&] {
    p.link.a->send(p.eb, real);
    p.link.a->send(p.eb, wg);
  });
  auto until = Clock::now() + 2s;
  while ((pongs == 0 || p.gotB == 0) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(pongs.load(), 1);
  EXPECT_EQ(p.gotB.load(), 1);
}

}  // namespace
