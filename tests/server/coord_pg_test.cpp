// Two instances of the coordination service on one PostgreSQL database: a
// poll held by one hears of a lookup made on the other, and relay frames
// cross to the instance that holds the receiver's connection.
#include <future>

#include "coord_fixture.h"
#include "pcs_cases.h"
#include "pg_server.h"
#include "server/coord_store.h"
#include "server/sql.h"

namespace yarvo::test {
namespace {

class CoordPG : public pgSuite {
 protected:
  static json body(const fetchReply& r) { return json::parse(r.body, nullptr, false); }
  IoFixture io;
};

TEST_F(CoordPG, TwoInstancesShareNodesPollsAndRelay) {
  std::string url = freshDB("coord_two");
  coordInstance one(url), two(url);
  auto ann = one.account("ann"), bob = two.account("bob");
  auto a = one.reg(io, 1, "yarvo-111222333", ann);
  auto b = two.reg(io, 2, "yarvo-444555666", bob);
  EXPECT_EQ(a.addr6.substr(0, 15), b.addr6.substr(0, 15)) << "one /48 for the whole service";
  // The name belongs to ann on every instance.
  EXPECT_EQ(two.post(io, "register", {{"node_key", nodeKey(3)}, {"host_name", a.name}, {"auth_key", two.authKey(bob)}})
                .status,
            409);

  auto av = body(one.poll(io, a.token, 0))["v"].get<std::int64_t>();
  auto waiting = std::async(std::launch::async, [&] {
    IoFixture io2;
    return one.poll(io2, a.token, av);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(two.post(io, "lookup", {{"host_name", a.name}}, b.token).status, 200);
  auto woke = body(waiting.get());
  ASSERT_EQ(woke["peers"].size(), 1u) << woke.dump();
  EXPECT_EQ(woke["peers"][0]["node_key"], b.key);

  // a's relay is on one, b's on two.
  relayClient ra(io, one.fr->address(), a.token), rb(io, two.fr->address(), b.token);
  ASSERT_EQ(ra.status, 101);
  ASSERT_EQ(rb.status, 101);
  std::string packet(1420, 'w');  // a full WireGuard data packet
  std::optional<std::string> got;
  // The relay location is written as the connection opens; retry until it is.
  for (int i = 0; i < 40 && !got; ++i) {
    ASSERT_TRUE(ra.send(b.raw() + packet));
    got = rb.next(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a.raw() + packet);
  ASSERT_TRUE(rb.send(a.raw() + "pong"));
  EXPECT_EQ(ra.next().value_or(""), b.raw() + "pong");
}

// The bounds' statements on PostgreSQL: address rows held and reused, a
// full pool refused, public addresses, handshake reports and the sweep.
TEST_F(CoordPG, AccountPCs) {
  coordInstance s(freshDB("coord_pcs"));
  accountPCsCases(s, io);
}

// A removal on one instance ends the removed node's poll held by another.
TEST_F(CoordPG, ARemovalReachesThePollOnAnotherInstance) {
  std::string url = freshDB("coord_pcs_two");
  coordInstance one(url), two(url);
  auto ann = one.account("ann");
  auto a = one.reg(io, 1, "yarvo-510000001", ann);
  auto b = two.reg(io, 2, "yarvo-510000002", ann);
  auto bv = body(two.poll(io, b.token, 0))["v"].get<std::int64_t>();
  auto waiting = std::async(std::launch::async, [&] {
    IoFixture io2;
    return two.poll(io2, b.token, bv);
  });
  ASSERT_EQ(one.post(io, "remove", {{"host_name", b.name}}, a.token).status, 200);
  EXPECT_EQ(waiting.get().status, 401);
  EXPECT_EQ(pcsOf(two, io, a.token).size(), 0u);
}

TEST_F(CoordPG, AddressHoldsAndUnconfirmedPairs) {
  std::string url = freshDB("coord_bounds");
  coordInstance one(url, [](srv::coordConfig& c) {
    c.limits.newKeysPerAccount = 1000;
    c.trusted = {srv::parseCIDR("127.0.0.1/32").value};
  });
  auto ann = one.account("ann");
  srv::coordStore db(one.store);
  std::int64_t now = srv::wallMillis();
  srv::registerRules rules;
  rules.pool = 8;  // here only: the service's own registrations below use the whole pool
  std::int64_t first = -1;
  for (int i = 0; i < 50; ++i) {
    auto r = db.registerByAccount(srv::sha256Hex("k" + std::to_string(i)), "yarvo-100000001", ann,
                                  srv::sha256Hex("t" + std::to_string(i)), now + i, rules);
    ASSERT_FALSE(r.err) << r.err.message();
    if (first < 0) first = r.value.node.idx;
    ASSERT_EQ(r.value.node.idx, first);
  }
  auto rows = [&](const char* sql) { return std::stoll(one.store->db().query(sql).value.at(0).at(0).value_or("-1")); };
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_addrs"), 1);
  int full = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = db.registerByAccount(srv::sha256Hex("f" + std::to_string(i)), "yarvo-2000000" + std::to_string(10 + i),
                                  ann, srv::sha256Hex("tf" + std::to_string(i)), now, rules);
    ASSERT_FALSE(r.err) << r.err.message();
    full += r.value.k == srv::registerResult::noAddress;
  }
  EXPECT_GE(full, 14);
  EXPECT_LE(rows("SELECT COUNT(*) FROM coord_addrs"), 7);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM coord_addrs"), 1 + 20 - full);

  auto a = one.reg(io, 100, "yarvo-300000001", one.account("bob"));
  auto b = one.reg(io, 101, "yarvo-300000002", one.account("cy"));
  ASSERT_EQ(one.post(io, "endpoints", {{"endpoints", {"10.1.1.1:5", "203.0.113.1:5"}}, {"handshakes", json::array()}},
                     a.token, "203.0.113.1")
                .status,
            200);
  auto seen = body(one.post(io, "lookup", {{"host_name", a.name}}, b.token, "198.51.100.1"));
  EXPECT_EQ(seen["peer"]["endpoints"], json::array({"203.0.113.1:5"})) << seen.dump();
  EXPECT_TRUE(db.linked(a.key, b.key).value);
  auto later = srv::wallMillis() + 61000;
  ASSERT_FALSE(db.sweep(later, 0, later - 60000, 1000).err);
  EXPECT_FALSE(db.linked(a.key, b.key).value) << "no handshake followed the lookup";
  ASSERT_EQ(one.post(io, "lookup", {{"host_name", a.name}}, b.token).status, 200);
  ASSERT_FALSE(db.confirm(a.key, {b.key}, srv::wallMillis()));
  ASSERT_FALSE(db.sweep(later, 0, later - 60000, 1000).err);
  EXPECT_TRUE(db.linked(a.key, b.key).value);
}

TEST_F(CoordPG, AnUpgradeKeepsStoredNodes) {
  std::string url = freshDB("coord_upgrade");
  {
    auto db = srv::openPostgres(url, 1);
    ASSERT_FALSE(db.err) << db.err.message();
    ASSERT_EQ(seedBeforeHolds(*db.value, true), "");
    db.value->close();
  }
  coordInstance one(url, [](srv::coordConfig& c) { c.t.sweep = std::chrono::milliseconds(50); });
  checkAfterHolds(one, io);
}

}  // namespace
}  // namespace yarvo::test
