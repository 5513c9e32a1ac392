// Two devices over an in-memory link: handshakes, data both ways, and the
// mistakes the protocol's implementations have made, each shown with the
// packet that would exploit it.
#include <gtest/gtest.h>

#include <functional>

#include "overlay/wg/device.h"
#include "overlay/wg/messages.h"
#include "wg_testutil.h"

namespace yarvo::overlay {
namespace {

using namespace std::chrono_literals;
using wgtest::icmpEcho;

const std::array<std::uint8_t, 4> kIpA{10, 9, 0, 1}, kIpB{10, 9, 0, 2};

WgTimings fast() {
  WgTimings t;
  t.tick = 10ms;
  t.rekeyTimeout = 200ms;
  t.rekeyJitterMax = 20ms;
  return t;
}

SecretKey newKey() {
  SecretKey k;
  randomBytes(k);
  return k;
}

struct Node {
  std::shared_ptr<wgDevice> dev;
  std::vector<std::vector<std::uint8_t>> got;
};

struct WgPair : ::testing::Test {
  asio::io_context ctx;
  Endpoint epA{asio::ip::make_address("127.0.0.1"), 1111}, epB{asio::ip::make_address("127.0.0.2"), 2222};
  MemoryLink link = memoryBindPair(ctx.get_executor(), epA, epB);
  SecretKey keyA = newKey(), keyB = newKey();
  Node a, b;
  std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> seen;  // every datagram, in order

  void SetUp() override {
    *link.tap = [this](Endpoint& from, const Endpoint&, std::vector<std::uint8_t>& d) {
      seen.emplace_back(from, d);
      return !tap || tap(from, d);
    };
  }
  std::function<bool(Endpoint&, std::vector<std::uint8_t>&)> tap;

  Node make(std::shared_ptr<UdpBind> bind, const SecretKey& key, WgTimings t) {
    WgDeviceConfig cfg;
    cfg.privateKey = key;
    cfg.timings = t;
    auto r = wgDevice::create(ctx.get_executor(), std::move(bind), std::move(cfg));
    EXPECT_TRUE(r.ok()) << r.err.message();
    return Node{r.value, {}};
  }
  void peerUp(Node& n, const SecretKey& otherKey, const char* allowed, std::optional<Endpoint> ep) {
    PrivateKey k;
    ASSERT_TRUE(PrivateKey::fromBytes(otherKey, k));
    WgPeerConfig pc;
    pc.publicKey = k.publicKey();
    pc.allowedIps = {*parsePrefix(allowed)};
    pc.endpoint = ep;
    ASSERT_FALSE(n.dev->addPeer(std::move(pc)));
  }
  void start(Node& n) {
    n.dev->onPacket([&n](std::vector<std::uint8_t> p) { n.got.push_back(std::move(p)); });
    n.dev->start();
  }
  // Both sides up; only A knows where B is, as for a node behind NAT.
  void bothUp(WgTimings ta = fast(), WgTimings tb = fast()) {
    a = make(link.a, keyA, ta);
    b = make(link.b, keyB, tb);
    peerUp(a, keyB, "10.9.0.2/32", epB);
    peerUp(b, keyA, "10.9.0.1/32", std::nullopt);
    start(a);
    start(b);
  }
  bool runUntil(const std::function<bool()>& done, Clock::duration max = 10s) {
    auto end = Clock::now() + max;
    while (!done() && Clock::now() < end) ctx.run_for(5ms);
    return done();
  }
  void TearDown() override {
    for (auto* n : {&a, &b})
      if (n->dev) n->dev->close();
    ctx.run_for(20ms);
  }
  std::vector<std::uint8_t> lastOfType(std::uint8_t type) {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (messageType(it->second) == type) return it->second;
    return {};
  }
};

TEST_F(WgPair, HandshakeThenDataBothWays) {
  bothUp();
  auto ping = icmpEcho(kIpA, kIpB, 1, 1, "hello through the tunnel");
  a.dev->send(ping);
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 1; }));
  EXPECT_EQ(b.got[0], ping) << "queued during the handshake, delivered whole, padding gone";
  auto reply = icmpEcho(kIpB, kIpA, 1, 1, "and back");
  b.dev->send(reply);
  ASSERT_TRUE(runUntil([&] { return a.got.size() == 1; }));
  EXPECT_EQ(a.got[0], reply);
  EXPECT_EQ(a.dev->stats().responsesTaken, 1u);
  EXPECT_EQ(b.dev->stats().initiationsTaken, 1u);
  auto st = b.dev->status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].endpoint, epA) << "the responder learned where the initiator is";
  EXPECT_TRUE(st[0].haveSession);
}

TEST_F(WgPair, ReplayedAndBrokenPacketsAreDroppedAndMoveNothing) {
  bothUp();
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "first"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 1; }));
  auto captured = lastOfType(kMsgTransport);
  ASSERT_FALSE(captured.empty());

  link.a->send(epB, captured);
  ASSERT_TRUE(runUntil([&] { return b.dev->stats().replayed == 1; }));
  EXPECT_EQ(b.got.size(), 1u);

  // The next packet arrives broken first, then as sent: the broken copy
  // must not have marked its counter seen.
  std::vector<std::uint8_t> original;
  tap = [&](Endpoint&, std::vector<std::uint8_t>& d) {
    if (messageType(d) != kMsgTransport || !original.empty()) return true;
    original = d;
    d[kTransportHeaderLen + 3] ^= 0x40;
    return true;
  };
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 2, "second"));
  ASSERT_TRUE(runUntil([&] { return b.dev->stats().badAuth == 1; }));
  tap = nullptr;
  link.a->send(epB, original);
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 2; }));

  // A broken MAC from a new address changes no endpoint; a genuine packet
  // from there does (the initiator roamed).
  Endpoint elsewhere(asio::ip::make_address("127.0.0.9"), 9999);
  tap = [&](Endpoint& from, std::vector<std::uint8_t>& d) {
    from = elsewhere;
    if (messageType(d) == kMsgTransport && d.size() > 40) d[40] ^= 1;
    return true;
  };
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 3, "third"));
  ASSERT_TRUE(runUntil([&] { return b.dev->stats().badAuth == 2; }));
  EXPECT_EQ(b.dev->status()[0].endpoint, epA);
  tap = [&](Endpoint& from, std::vector<std::uint8_t>&) {
    from = elsewhere;
    return true;
  };
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 4, "fourth"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 3; }));
  EXPECT_EQ(b.dev->status()[0].endpoint, elsewhere);
}

TEST_F(WgPair, HandshakeGuards) {
  bothUp();
  // A bad mac1 is dropped before any DH; the initiator's retry gets through.
  int broken = 0;
  tap = [&](Endpoint&, std::vector<std::uint8_t>& d) {
    if (messageType(d) == kMsgInitiation && broken++ == 0) d[kInitiationMac1] ^= 1;
    return true;
  };
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "x"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 1; }));
  EXPECT_EQ(b.dev->stats().badMac1, 1u);
  EXPECT_EQ(b.dev->stats().initiationsTaken, 1u);

  // A captured initiation replayed later carries an old timestamp.
  auto init = lastOfType(kMsgInitiation);
  tap = nullptr;
  link.a->send(epB, init);
  ASSERT_TRUE(runUntil([&] { return b.dev->stats().staleTimestamp == 1; }));
  EXPECT_EQ(b.dev->stats().initiationsTaken, 1u);
  // A burst from one address is cut off before its DH by the per-source limit.
  for (int i = 0; i < 10; i++) link.a->send(epB, init);
  ASSERT_TRUE(runUntil([&] { return b.dev->stats().staleTimestamp + b.dev->stats().rateLimited == 11; }));
  EXPECT_GE(b.dev->stats().rateLimited, 5u);

  // A source address outside the peer's allowed addresses is refused.
  a.dev->send(icmpEcho({10, 9, 0, 77}, kIpB, 1, 2, "spoofed"));
  ASSERT_TRUE(runUntil([&] { return b.dev->stats().badSource == 1; }));
  EXPECT_EQ(b.got.size(), 1u);
  // And nothing is sent to where no peer is routed.
  a.dev->send(icmpEcho(kIpA, {10, 9, 0, 3}, 1, 3, "nowhere"));
  ASSERT_TRUE(runUntil([&] { return a.dev->stats().noRoute == 1; }));
}

TEST_F(WgPair, UnknownStaticKeyIsDroppedSilently) {
  SecretKey stranger = newKey();
  a = make(link.a, stranger, fast());
  b = make(link.b, keyB, fast());
  peerUp(a, keyB, "10.9.0.2/32", epB);
  peerUp(b, keyA, "10.9.0.1/32", std::nullopt);
  std::vector<Key32> asked;
  b.dev->onUnknownPeer([&](const Key32& k, const Endpoint& from) {
    asked.push_back(k);
    EXPECT_EQ(from, epA);
  });
  start(a);
  start(b);
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "x"));
  ASSERT_TRUE(runUntil([&] { return b.dev->stats().unknownPeer >= 2; }));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], a.dev->publicKey()) << "the stranger's key is handed on for a lookup";
  for (auto& [from, d] : seen) EXPECT_EQ(from, epA) << "the responder never answered";
}

TEST_F(WgPair, UnderLoadACookieReplyThenTheHandshakeCompletes) {
  bothUp();
  b.dev->forceUnderLoad(true);
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "busy?"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 1; }));
  EXPECT_GE(b.dev->stats().cookieRepliesSent, 1u);
  EXPECT_GE(a.dev->stats().cookieRepliesTaken, 1u);
  EXPECT_EQ(b.dev->stats().initiationsTaken, 1u) << "no DH for an initiation without mac2";
}

TEST_F(WgPair, CookieReplyFromElsewhereMovesNoEndpoint) {
  bothUp();
  b.dev->forceUnderLoad(true);
  Endpoint elsewhere(asio::ip::make_address("127.0.0.9"), 9999);
  tap = [&](Endpoint& from, std::vector<std::uint8_t>& d) {
    if (messageType(d) == kMsgCookieReply) from = elsewhere;
    return true;
  };
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "x"));
  ASSERT_TRUE(runUntil([&] { return a.dev->stats().cookieRepliesTaken >= 1; }));
  EXPECT_EQ(a.dev->status()[0].endpoint, epB);
}

TEST_F(WgPair, RekeyOnTheShortenedTimerKeepsEveryPacket) {
  auto t = fast();
  t.rekeyAfterTime = 300ms;
  t.rejectAfterTime = 3s;
  t.keepaliveTimeout = 1s;
  bothUp(t, t);
  int sent = 0;
  asio::steady_timer pace(ctx);
  std::function<void()> next = [&] {
    if (sent == 60) return;
    a.dev->send(icmpEcho(kIpA, kIpB, 1, std::uint16_t(++sent), "steady"));
    pace.expires_after(25ms);
    pace.async_wait([&](error_code) { next(); });
  };
  next();
  bool all = runUntil([&] { return b.got.size() == 60; }, 20s);
  pace.cancel();
  ctx.run_for(10ms);
  ASSERT_TRUE(all) << b.got.size() << " of 60";
  EXPECT_GE(a.dev->stats().responsesTaken, 3u) << "several rekeys happened under the traffic";
  for (int i = 0; i < 60; i++) EXPECT_EQ(b.got[i][27], std::uint8_t(i + 1)) << "in order, none lost";
}

TEST_F(WgPair, ResponderWaitsForTheInitiatorsFirstPacket) {
  bothUp();
  // B answers A's initiation and has something to send before A's first
  // packet on the new key arrives: it holds it rather than start a second,
  // crossing handshake.
  bool sentEarly = false;
  tap = [&](Endpoint& from, std::vector<std::uint8_t>& d) {
    if (from == epB && messageType(d) == kMsgResponse && !sentEarly) {
      sentEarly = true;
      b.dev->send(icmpEcho(kIpB, kIpA, 2, 1, "early"));
    }
    return true;
  };
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "first"));
  ASSERT_TRUE(runUntil([&] { return a.got.size() == 1 && b.got.size() == 1; }));
  EXPECT_EQ(b.dev->stats().initiationsSent, 0u);
  EXPECT_EQ(a.dev->stats().initiationsSent, 1u);
}

TEST_F(WgPair, KeysPastTheirRejectAgeAreDroppedAndTrafficStartsAgain) {
  auto t = fast();
  t.rekeyAfterTime = 10s;  // no rekey on send: let the key simply age out
  t.rejectAfterTime = 400ms;
  t.keepaliveTimeout = 10s;
  bothUp(t, t);
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "young key"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 1; }));
  ASSERT_TRUE(runUntil([&] { return !a.dev->status()[0].haveSession && !b.dev->status()[0].haveSession; }));
  // A packet after that needs, and gets, a fresh handshake.
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 2, "new key"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 2; }));
  EXPECT_EQ(a.dev->stats().responsesTaken, 2u);
}

TEST_F(WgPair, BothStartingAtOnceStillConverge) {
  a = make(link.a, keyA, fast());
  b = make(link.b, keyB, fast());
  peerUp(a, keyB, "10.9.0.2/32", epB);
  peerUp(b, keyA, "10.9.0.1/32", epA);
  start(a);
  start(b);
  // Crossing initiations each replace the other side's own attempt; the
  // jittered retry settles it.
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "from a"));
  b.dev->send(icmpEcho(kIpB, kIpA, 1, 1, "from b"));
  ASSERT_TRUE(runUntil([&] { return a.got.size() == 1 && b.got.size() == 1; }));
}

// The same socket under a restarted device: close() must not end it.
struct SharedBind : UdpBind {
  std::shared_ptr<UdpBind> inner;
  explicit SharedBind(std::shared_ptr<UdpBind> b) : inner(std::move(b)) {}
  void start(Receiver r) override { inner->start(std::move(r)); }
  void send(const Endpoint& to, std::span<const std::uint8_t> d) override { inner->send(to, d); }
  void close() override {}
  Endpoint localEndpoint() const override { return inner->localEndpoint(); }
};

TEST_F(WgPair, RestartedNodeReconnects) {
  a = make(std::make_shared<SharedBind>(link.a), keyA, fast());
  b = make(link.b, keyB, fast());
  peerUp(a, keyB, "10.9.0.2/32", epB);
  peerUp(b, keyA, "10.9.0.1/32", std::nullopt);
  start(a);
  start(b);
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 1, "before"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 1; }));
  // A comes back with the same key and no memory: its wall-clock timestamp
  // is still newer than the one B kept, where time since boot would not be.
  a.dev->close();
  ctx.run_for(20ms);
  a = make(std::make_shared<SharedBind>(link.a), keyA, fast());
  peerUp(a, keyB, "10.9.0.2/32", epB);
  start(a);
  a.dev->send(icmpEcho(kIpA, kIpB, 1, 2, "after"));
  ASSERT_TRUE(runUntil([&] { return b.got.size() == 2; }));
  EXPECT_EQ(b.dev->stats().initiationsTaken, 2u);
  EXPECT_EQ(b.dev->stats().staleTimestamp, 0u);
}

}  // namespace
}  // namespace yarvo::overlay

namespace yarvo::overlay {
namespace {

// Real sockets: one node on a dual-stack IPv6 wildcard, one on IPv4
// loopback; the first knows the second by its IPv4 address.
TEST(WgSockets, DualStackSocketReachesAnIpv4Peer) {
  asio::io_context ctx;
  auto six = newUdpBind(ctx.get_executor(), Endpoint(asio::ip::make_address("::"), 0));
  auto four = newUdpBind(ctx.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!six.ok()) GTEST_SKIP() << "no IPv6 here: " << six.err.message();
  ASSERT_TRUE(four.ok()) << four.err.message();
  WgDeviceConfig ca, cb;
  randomBytes(ca.privateKey);
  randomBytes(cb.privateKey);
  ca.timings = cb.timings = fast();
  auto a = wgDevice::create(ctx.get_executor(), six.value, std::move(ca)).value;
  auto b = wgDevice::create(ctx.get_executor(), four.value, std::move(cb)).value;
  WgPeerConfig pa, pb;
  pa.publicKey = b->publicKey();
  pa.allowedIps = {*parsePrefix("10.9.0.2/32")};
  pa.endpoint = Endpoint(asio::ip::make_address("127.0.0.1"), four.value->localEndpoint().port());
  pb.publicKey = a->publicKey();
  pb.allowedIps = {*parsePrefix("10.9.0.1/32")};
  ASSERT_FALSE(a->addPeer(std::move(pa)));
  ASSERT_FALSE(b->addPeer(std::move(pb)));
  std::vector<std::vector<std::uint8_t>> atA, atB;
  a->onPacket([&](std::vector<std::uint8_t> p) { atA.push_back(std::move(p)); });
  b->onPacket([&](std::vector<std::uint8_t> p) { atB.push_back(std::move(p)); });
  a->start();
  b->start();
  a->send(icmpEcho(kIpA, kIpB, 5, 1, "over a real socket"));
  auto end = Clock::now() + 10s;
  while (atB.empty() && Clock::now() < end) ctx.run_for(5ms);
  ASSERT_EQ(atB.size(), 1u);
  b->send(icmpEcho(kIpB, kIpA, 5, 1, "and back"));
  while (atA.empty() && Clock::now() < end) ctx.run_for(5ms);
  EXPECT_EQ(atA.size(), 1u);
  a->close();
  b->close();
  ctx.run_for(20ms);
}

}  // namespace
}  // namespace yarvo::overlay
