// The coordination service's bounds, on SQLite: what one account, one node
// or one stalled receiver can make the server hold. Each asserts on what
// the server counts (bytes queued, candidates tried, rows), never on time.
#include "coord_fixture.h"
#include "server/coord_store.h"

namespace yarvo::test {
namespace {

class CoordBounds : public ::testing::Test {
 protected:
  void SetUp() override { dir = tempDir("coordb"); }
  void TearDown() override {
    inst.reset();
    std::filesystem::remove_all(dir);
  }
  coordInstance& boot(std::function<void(srv::coordConfig&)> tweak = {}) {
    inst = std::make_unique<coordInstance>("sqlite:" + dir + "/coord.db", [tweak](srv::coordConfig& c) {
      c.limits.registers = 100000;  // these tests register many nodes from loopback
      if (tweak) tweak(c);
    });
    return *inst;
  }
  std::int64_t rows(const std::string& sql) {
    auto r = inst->store->db().query(sql);
    return r.err || r.value.empty() ? -1 : std::stoll(r.value[0][0].value_or("-1"));
  }
  static std::string name(int i) { return "yarvo-" + std::to_string(100000000 + i); }
  static json body(const fetchReply& r) { return json::parse(r.body, nullptr, false); }
  static std::uint64_t hits(const char* n) { return srv::limitHits::global().count(n); }
  std::string dir;
  std::unique_ptr<coordInstance> inst;
  IoFixture io;
};

TEST_F(CoordBounds, StalledReceiversHoldAtMostTheirByteBound) {
  constexpr std::size_t kBound = 64 * 1024;
  constexpr int kReceivers = 20, kFrames = 400;  // 400 KiB each: far past the bound and the sockets
  auto& s = boot([](srv::coordConfig& c) {
    c.limits.relayQueueBytes = kBound;  // 64 frames of 1 KiB, where the frame bound would allow 512
    c.limits.relaySocketBuffer = 4096;
    c.limits.relayBytesPerSecond = 1LL << 40;
    c.limits.relayFramesPerSecond = 1 << 30;
    c.limits.newKeysPerAccount = 1000;
    c.t.relayWrite = std::chrono::minutes(10);  // here the stall must not end them
  });
  auto ann = s.account("ann");
  auto sender = s.reg(io, 0, name(0), ann);
  std::vector<coordNode> rx;
  std::vector<std::unique_ptr<relayClient>> stalled;
  for (int i = 1; i <= kReceivers; ++i) {
    rx.push_back(s.reg(io, i, name(i), ann));
    ASSERT_EQ(s.post(io, "lookup", {{"host_name", name(i)}}, sender.token).status, 200);
    stalled.push_back(std::make_unique<relayClient>(io, s.fr->address(), rx.back().token, 4096));
    ASSERT_EQ(stalled.back()->status, 101);
  }
  relayClient tx(io, s.fr->address(), sender.token);
  ASSERT_EQ(tx.status, 101);
  auto before = hits("relay-queue");
  std::string payload(1024, 'x');
  for (int f = 0; f < kFrames; ++f)
    for (const auto& r : rx) ASSERT_TRUE(tx.send(r.raw() + payload));

  // Every receiver's queue filled and then lost its oldest frames.
  std::set<std::string> keys;
  for (const auto& r : rx) keys.insert(r.key);
  ASSERT_TRUE(eventually([&] {
    int full = 0;
    for (const auto& q : s.coord->relayQueues())
      if (keys.count(q.key) && q.dropped > 0) ++full;
    return full == kReceivers;
  })) << "every stalled receiver drops";
  auto queues = s.coord->relayQueues();
  std::size_t held = 0;
  for (const auto& q : queues) {
    if (!keys.count(q.key)) continue;
    SCOPED_TRACE(q.key);
    EXPECT_LE(q.peakBytes, kBound);
    EXPECT_LE(q.bytes, kBound);
    EXPECT_GT(q.bytes, kBound / 2) << "the newest frames wait";
    held += q.bytes;
  }
  EXPECT_LE(held, kReceivers * kBound);
  EXPECT_GE(hits("relay-queue") - before, static_cast<std::uint64_t>(kReceivers));
}

TEST_F(CoordBounds, AWriteWithoutProgressEndsTheConnection) {
  auto& s = boot([](srv::coordConfig& c) {
    c.limits.relaySocketBuffer = 4096;
    c.limits.relayBytesPerSecond = 1LL << 40;
    c.limits.relayFramesPerSecond = 1 << 30;
    c.t.relayWrite = std::chrono::milliseconds(200);
  });
  auto ann = s.account("ann");
  auto a = s.reg(io, 1, name(1), ann), b = s.reg(io, 2, name(2), ann);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", b.name}}, a.token).status, 200);
  relayClient rb(io, s.fr->address(), b.token, 4096);
  relayClient ra(io, s.fr->address(), a.token);
  ASSERT_EQ(rb.status, 101);
  auto before = hits("relay-stall");
  std::string payload(1024, 'y');
  for (int f = 0; f < 400; ++f) ASSERT_TRUE(ra.send(b.raw() + payload));
  ASSERT_TRUE(eventually([&] { return hits("relay-stall") > before; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& q : s.coord->relayQueues())
      if (q.key == b.key) return false;
    return true;
  })) << "the stalled receiver's connection and its queue are gone";
  // The sender's own connection stays.
  relayClient rb2(io, s.fr->address(), b.token);
  ASSERT_TRUE(eventually([&] {
    ra.send(b.raw() + "again");
    return rb2.next(std::chrono::milliseconds(200)).has_value();
  }));
}

TEST_F(CoordBounds, ReRegistrationsReuseOneAddressRow) {
  auto& s = boot();
  auto ann = s.account("ann"), bob = s.account("bob");
  srv::coordStore db(s.store);
  std::int64_t now = srv::wallMillis();
  std::int64_t first = -1;
  // A thousand reinstalls of one name (a new key each), every tenth after a
  // sign-out: the name's address comes back each time.
  for (int i = 0; i < 1000; ++i) {
    std::string key = srv::sha256Hex("re " + std::to_string(i));
    auto r = db.registerByAccount(key, name(1), ann, srv::sha256Hex("t" + std::to_string(i)), now + i);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.value.k, srv::registerResult::ok);
    if (first < 0) first = r.value.node.idx;
    ASSERT_EQ(r.value.node.idx, first) << i;
    if (i % 10 == 9) ASSERT_FALSE(db.deregister(key, now + i).err);
  }
  EXPECT_LE(rows("SELECT COUNT(*) FROM coord_addrs"), 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_nodes"), 0);  // the last one signed out

  // Held for ann's name: another account's node of that name gets another
  // address, and ann's next registration of it gets its own back.
  auto b = db.registerByAccount(srv::sha256Hex("bob"), name(2), bob, srv::sha256Hex("tb"), now + 2000);
  EXPECT_NE(b.value.node.idx, first);
  auto back = db.registerByAccount(srv::sha256Hex("back"), name(1), ann, srv::sha256Hex("tback"), now + 2000);
  EXPECT_EQ(back.value.node.idx, first);

  // A hold that runs out frees the row.
  ASSERT_FALSE(db.deregister(srv::sha256Hex("back"), now + 3000, 1000).err);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_addrs"), 2);
  ASSERT_FALSE(db.sweep(now + 5000, 0, 0, 1000).err);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_addrs"), 1) << "only bob's node keeps one";
}

TEST_F(CoordBounds, AFullPoolAnswers503AfterBoundedTries) {
  auto& s = boot([](srv::coordConfig& c) {
    c.limits.addrPool = 8;  // indexes 1 to 7
    c.limits.addrCandidates = 16;
    c.limits.newKeysPerAccount = 1000;
  });
  auto ann = s.account("ann");
  int ok = 0, full = 0;
  auto before = hits("coord-addresses");
  for (int i = 0; i < 40; ++i) {
    auto tried = s.coord->addressCandidates();
    auto r = s.post(io, "register", {{"node_key", nodeKey(i)}, {"host_name", name(i)}, {"auth_key", s.authKey(ann)}});
    auto spent = s.coord->addressCandidates() - tried;
    EXPECT_LE(spent, 16u);
    if (r.status == 200) {
      ++ok;
      continue;
    }
    ASSERT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(body(r)["code"], "no_address");
    EXPECT_EQ(spent, 16u) << "a refusal tried every candidate";
    ++full;
  }
  EXPECT_LE(ok, 7);
  EXPECT_GE(full, 33);
  EXPECT_EQ(hits("coord-addresses") - before, static_cast<std::uint64_t>(full));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_addrs"), ok);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_names"), ok) << "a refused registration claims no name";
}

TEST_F(CoordBounds, NodesAndNewKeysPerAccount) {
  auto& s = boot([](srv::coordConfig& c) { c.limits.newKeysPerAccount = 1000; });
  auto ann = s.account("ann");
  for (int i = 0; i < 100; ++i) s.reg(io, i, name(i), ann);
  auto before = hits("coord-nodes");
  auto extra =
      s.post(io, "register", {{"node_key", nodeKey(100)}, {"host_name", name(100)}, {"auth_key", s.authKey(ann)}});
  EXPECT_EQ(extra.status, 403);
  EXPECT_EQ(body(extra)["code"], "too_many_nodes");
  EXPECT_EQ(body(extra)["error"], "This account has too many PCs on this Yarvo server.");
  EXPECT_EQ(hits("coord-nodes") - before, 1u);
  // A reinstall of one of the hundred replaces it, so it still counts as one.
  EXPECT_EQ(s.post(io, "register", {{"node_key", nodeKey(200)}, {"host_name", name(5)}, {"auth_key", s.authKey(ann)}})
                .status,
            200);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_nodes"), 100);
}

TEST_F(CoordBounds, NewKeysPerAccountPerHour) {
  auto& s = boot([](srv::coordConfig& c) { c.limits.newKeysPerAccount = 3; });
  auto ann = s.account("ann"), bob = s.account("bob");
  for (int i = 0; i < 3; ++i) s.reg(io, i, name(i), ann);
  auto before = hits("coord-new-keys");
  auto fourth = s.post(io, "register", {{"node_key", nodeKey(3)}, {"host_name", name(3)}, {"auth_key", s.authKey(ann)}});
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(body(fourth)["code"], "too_many_keys");
  EXPECT_EQ(body(fourth)["error"], "Too many new PCs for this account in the last hour. Try again later.");
  int after = std::stoi(fourth.header("Retry-After").empty() ? "0" : fourth.header("Retry-After"));
  EXPECT_GT(after, 3500) << "the first new key leaves the hour's window";
  EXPECT_LE(after, 3600);
  EXPECT_EQ(hits("coord-new-keys") - before, 1u);
  // A key the account already has is no new PC (a lost token), nor is another account's.
  EXPECT_EQ(s.post(io, "register", {{"node_key", nodeKey(1)}, {"host_name", name(1)}, {"auth_key", s.authKey(ann)}})
                .status,
            200);
  s.reg(io, 10, name(10), bob);
  // An hour later the account may bring new keys again.
  std::string later = s.authKey(ann, 3 * 3600 * 1000);
  s.skew = 61 * 60 * 1000;
  EXPECT_EQ(s.post(io, "register", {{"node_key", nodeKey(3)}, {"host_name", name(3)}, {"auth_key", later}}).status, 200);
}

TEST_F(CoordBounds, LookupsPerAccountAcrossNodes) {
  auto& s = boot([](srv::coordConfig& c) {
    c.limits.lookups = 3;
    c.limits.accountLookups = 5;
  });
  auto ann = s.account("ann"), bob = s.account("bob");
  auto target = s.reg(io, 9, name(9), bob);
  std::vector<coordNode> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(s.reg(io, i, name(i), ann));
  auto look = [&](const coordNode& n) { return s.post(io, "lookup", {{"host_name", target.name}}, n.token).status; };
  auto perNode = hits("coord-lookup"), perAccount = hits("coord-lookup-account");
  EXPECT_EQ(look(mine[0]), 200);
  EXPECT_EQ(look(mine[0]), 200);
  EXPECT_EQ(look(mine[0]), 200);
  EXPECT_EQ(look(mine[0]), 429) << "the node's own three";
  EXPECT_EQ(look(mine[1]), 200);
  EXPECT_EQ(look(mine[1]), 200);
  EXPECT_EQ(look(mine[1]), 429) << "the account's five";
  EXPECT_EQ(look(mine[2]), 429) << "a fresh node of the account has none left";
  EXPECT_EQ(hits("coord-lookup") - perNode, 1u);
  EXPECT_EQ(hits("coord-lookup-account") - perAccount, 2u);
  EXPECT_EQ(s.post(io, "lookup", {{"host_name", mine[0].name}}, target.token).status, 200) << "bob's own allowance";
}

TEST_F(CoordBounds, LanEndpointsOnlyToPeersOfTheSamePublicAddress) {
  auto& s = boot([](srv::coordConfig& c) {
    auto lo = srv::parseCIDR("127.0.0.1/32");
    c.trusted = {lo.value};
  });
  auto ann = s.account("ann"), bob = s.account("bob");
  auto home = s.reg(io, 1, name(1), ann);
  auto neighbour = s.reg(io, 2, name(2), ann);  // on the same network
  auto stranger = s.reg(io, 3, name(3), bob);
  const json all = {"192.168.1.5:41641", "[fe80::1]:41641", "[fd00::5]:41641", "10.0.0.2:41641",
                    "169.254.3.3:41641", "100.100.1.1:41641", "203.0.113.7:41641", "[2001:db8::7]:41641"};
  ASSERT_EQ(s.post(io, "endpoints", {{"endpoints", all}}, home.token, "203.0.113.7").status, 200);
  const json pub = {"203.0.113.7:41641", "[2001:db8::7]:41641"};

  auto seen = [&](const coordNode& who, const std::string& from) {
    auto r = s.post(io, "lookup", {{"host_name", home.name}}, who.token, from);
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["peer"]["endpoints"];
  };
  EXPECT_EQ(seen(stranger, "198.51.100.9"), pub);
  EXPECT_EQ(seen(neighbour, "203.0.113.7"), all);
  EXPECT_EQ(seen(stranger, "2001:db8:5::1"), pub);
  // The poll tells the same.
  auto p = body(s.poll(io, stranger.token, 0, "198.51.100.9"));
  ASSERT_EQ(p["peers"].size(), 1u) << p.dump();
  EXPECT_EQ(p["peers"][0]["endpoints"], pub);
  // Over IPv6 one /64 is one network.
  ASSERT_EQ(s.post(io, "endpoints", {{"endpoints", all}}, home.token, "2001:db8:1:2::10").status, 200);
  EXPECT_EQ(seen(neighbour, "2001:db8:1:2::99"), all);
  EXPECT_EQ(seen(stranger, "2001:db8:1:3::99"), pub);
  // Called from a private address (a server on a company network, a lab's
  // "internet"), that address is the node's public one and goes to everyone.
  ASSERT_EQ(s.post(io, "endpoints", {{"endpoints", all}}, home.token, "10.0.0.2").status, 200);
  EXPECT_EQ(seen(stranger, "10.0.0.3"), (json{"10.0.0.2:41641", "203.0.113.7:41641", "[2001:db8::7]:41641"}));
}

TEST_F(CoordBounds, ALookupNoHandshakeFollowsLeavesTheSets) {
  auto& s = boot([](srv::coordConfig& c) {
    c.t.poll = std::chrono::milliseconds(300);
    c.t.sweep = std::chrono::milliseconds(50);
  });
  auto ann = s.account("ann"), eve = s.account("eve");
  auto a = s.reg(io, 1, name(1), ann);     // a node that tells its handshakes
  auto peer = s.reg(io, 2, name(2), ann);  // one it really talks to, which tells them too
  auto b = s.reg(io, 3, name(3), eve);     // looks a up and never shakes hands
  auto old1 = s.reg(io, 4, name(4), eve), old2 = s.reg(io, 5, name(5), eve);  // older nodes: they never tell
  ASSERT_EQ(s.post(io, "endpoints", {{"endpoints", json::array()}, {"handshakes", json::array()}}, a.token).status,
            200);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", a.name}}, b.token).status, 200);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", peer.name}}, a.token).status, 200);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", old2.name}}, old1.token).status, 200);
  // The looked-up side's word confirms a pair; the asker's own claim does not.
  ASSERT_EQ(s.post(io, "endpoints", {{"endpoints", json::array()}, {"handshakes", {a.key}}}, peer.token).status, 200);
  ASSERT_EQ(s.post(io, "endpoints", {{"endpoints", json::array()}, {"handshakes", {a.key}}}, b.token).status, 200);
  for (json bad : {json{{"endpoints", json::array()}, {"handshakes", {"nope"}}},
                   json{{"endpoints", json::array()}, {"handshakes", "x"}}})
    EXPECT_EQ(s.post(io, "endpoints", bad, a.token).status, 400) << bad.dump();

  auto full = body(s.poll(io, a.token, 0));
  ASSERT_EQ(full["peers"].size(), 2u) << full.dump();
  std::int64_t v = full["v"];
  s.skew = 61 * 1000;  // past the minute a lookup waits for its handshake
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto p = body(s.poll(io, a.token, v));
    v = p["v"];
    gone = p["removed"] == json::array({b.key});
  }
  EXPECT_TRUE(gone) << "b's lookup left a's set, whatever b claimed";
  srv::coordStore db(s.store);
  EXPECT_FALSE(db.linked(b.key, a.key).value);
  EXPECT_TRUE(db.linked(a.key, peer.key).value) << "a handshake confirmed this pair";
  EXPECT_TRUE(db.linked(old1.key, old2.key).value) << "older nodes keep the idle rule";
}

TEST_F(CoordBounds, AnUpgradeKeepsStoredNodes) {
  {
    auto db = srv::openSQLite(dir + "/coord.db");
    ASSERT_FALSE(db.err) << db.err.message();
    ASSERT_EQ(seedBeforeHolds(*db.value, false), "");
    db.value->close();
  }
  checkAfterHolds(boot([](srv::coordConfig& c) { c.t.sweep = std::chrono::milliseconds(50); }), io);
}

}  // namespace
}  // namespace yarvo::test
