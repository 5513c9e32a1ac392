// The coordination service's rules over real HTTP and WebSocket, on SQLite:
// who may hold a name, what a lookup and a poll tell, what the relay lets
// through.
#include <future>

#include "coord_fixture.h"
#include "pcs_cases.h"

namespace yarvo::test {
namespace {

class Coord : public ::testing::Test {
 protected:
  void SetUp() override { dir = tempDir("coord"); }
  void TearDown() override {
    inst.reset();
    std::filesystem::remove_all(dir);
  }
  coordInstance& boot(std::function<void(srv::coordConfig&)> tweak = {}) {
    inst = std::make_unique<coordInstance>("sqlite:" + dir + "/coord.db", std::move(tweak));
    return *inst;
  }
  static json body(const fetchReply& r) { return json::parse(r.body, nullptr, false); }
  std::string dir;
  std::unique_ptr<coordInstance> inst;
  IoFixture io;
};

TEST_F(Coord, AccountPCs) { accountPCsCases(boot(), io); }

TEST_F(Coord, TheListHasTheLookupsAllowance) {
  auto& s = boot([](srv::coordConfig& c) { c.limits.lookups = 3; });
  auto ann = s.account("ann");
  auto a = s.reg(io, 1, "yarvo-520000001", ann);
  for (int i = 0; i < 3; ++i) pcsOf(s, io, a.token);
  auto r = test::call(io, "GET", s.base + "/pcs", {{"Authorization", "Node " + a.token}});
  EXPECT_EQ(r.status, 429) << r.body;
  // Removals count apart from the list.
  EXPECT_EQ(s.post(io, "remove", {{"host_name", "yarvo-520000009"}}, a.token).status, 404);
}

TEST_F(Coord, NamesBelongToTheFirstAccount) {
  auto& s = boot();
  auto ann = s.account("ann"), bob = s.account("bob");
  auto first = s.reg(io, 1, "YARVO-123456789", ann);
  EXPECT_EQ(first.token.size(), 64u);
  EXPECT_EQ(first.addr4.rfind("100.", 0), 0u);
  int second = std::stoi(first.addr4.substr(4, first.addr4.find('.', 4) - 4));
  EXPECT_TRUE(second >= 64 && second < 128) << first.addr4;

  // Another account cannot take the ID, whatever the case of the name.
  auto taken = s.post(io, "register", {{"node_key", nodeKey(2)}, {"host_name", "yarvo-123456789"},
                                       {"auth_key", s.authKey(bob)}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(body(taken)["code"], "name_taken");
  EXPECT_NE(body(taken)["error"].get<std::string>().find("123 456 789"), std::string::npos) << taken.body;

  // A reinstall (new key, same account) takes the name over; the old token dies.
  auto again = s.reg(io, 3, "yarvo-123456789", ann);
  EXPECT_EQ(s.poll(io, first.token, 0).status, 401);
  EXPECT_EQ(body(s.poll(io, first.token, 0))["code"], "bad_token");

  // The token proves the node later: no new token, the same addresses.
  auto re = s.post(io, "register", {{"node_key", nodeKey(3)}, {"host_name", "yarvo-123456789"}}, again.token);
  ASSERT_EQ(re.status, 200) << re.body;
  EXPECT_FALSE(body(re).contains("node_token"));
  EXPECT_EQ(body(re)["addr4"], again.addr4);
  EXPECT_EQ(body(re)["addr6"], again.addr6);
  // A token does not vouch for another key.
  EXPECT_EQ(s.post(io, "register", {{"node_key", nodeKey(4)}, {"host_name", "yarvo-123456789"}}, again.token).status,
            401);

  // Sign-out releases the name; the key keeps its addresses for later.
  EXPECT_EQ(s.post(io, "deregister", json::object(), again.token).status, 200);
  EXPECT_EQ(s.poll(io, again.token, 0).status, 401);
  s.reg(io, 2, "yarvo-123456789", bob);
  auto back = s.reg(io, 3, "yarvo-555666777", ann);
  EXPECT_EQ(back.addr4, again.addr4);
  EXPECT_EQ(back.addr6, again.addr6);
}

TEST_F(Coord, RegistrationErrors) {
  auto& s = boot();
  auto ann = s.account("ann");
  struct row {
    json req;
    int status;
    const char* code;
  };
  std::vector<row> rows = {
      {{{"node_key", nodeKey(1)}, {"host_name", "yarvo-123456789"}, {"auth_key", s.authKey(ann, -1000)}}, 401,
       "key_expired"},
      {{{"node_key", nodeKey(1)}, {"host_name", "yarvo-123456789"}, {"auth_key", "never-issued"}}, 401, "key_expired"},
      {{{"node_key", nodeKey(1).substr(2)}, {"host_name", "yarvo-123456789"}, {"auth_key", s.authKey(ann)}}, 400,
       "bad_request"},
      {{{"node_key", nodeKey(1)}, {"host_name", "yarvo-12345678"}, {"auth_key", s.authKey(ann)}}, 400, "bad_name"},
      {{{"node_key", nodeKey(1)}, {"host_name", "yarvo-12345678x"}, {"auth_key", s.authKey(ann)}}, 400, "bad_name"},
      {{{"node_key", nodeKey(1)}, {"host_name", "other-123456789"}, {"auth_key", s.authKey(ann)}}, 400, "bad_name"},
      {{{"node_key", nodeKey(1)}, {"host_name", "yarvo-123456789"}}, 400, "bad_request"},
      {"not an object", 400, "bad_request"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.req.dump());
    auto a = s.post(io, "register", r.req);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(body(a)["code"], r.code);
  }
  EXPECT_EQ(s.post(io, "register", {{"node_key", nodeKey(1)}, {"host_name", "yarvo-123456789"}}, "f00").status, 401);
  EXPECT_EQ(call(io, "GET", s.base + "/register").status, 405);
}

TEST_F(Coord, LookupJoinsBothSetsAndWakesThePeersPoll) {
  auto& s = boot([](srv::coordConfig& c) { c.limits.lookups = 6; });
  auto ann = s.account("ann"), bob = s.account("bob");
  auto a = s.reg(io, 1, "yarvo-111222333", ann);
  auto b = s.reg(io, 2, "yarvo-444555666", bob);
  auto av = body(s.poll(io, a.token, 0));
  auto bv = body(s.poll(io, b.token, 0));
  EXPECT_TRUE(av["peers"].empty());

  // b waits on its poll; a's lookup must answer it with a.
  auto waiting = std::async(std::launch::async, [&] {
    IoFixture io2;
    return s.poll(io2, b.token, bv["v"].get<std::int64_t>());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto found = s.post(io, "lookup", {{"host_name", "YARVO-444555666"}}, a.token);
  ASSERT_EQ(found.status, 200) << found.body;
  auto peer = body(found)["peer"];
  EXPECT_EQ(peer["node_key"], b.key);
  EXPECT_EQ(peer["host_name"], "yarvo-444555666");
  EXPECT_EQ(peer["addrs"], json::array({b.addr4, b.addr6}));
  EXPECT_EQ(peer["online"], true);
  auto woke = body(waiting.get());
  ASSERT_EQ(woke["peers"].size(), 1u) << woke.dump();
  EXPECT_EQ(woke["peers"][0]["node_key"], a.key);
  EXPECT_GT(woke["v"].get<std::int64_t>(), bv["v"].get<std::int64_t>());
  // a's own set has b now too.
  auto mine = body(s.poll(io, a.token, av["v"].get<std::int64_t>()));
  ASSERT_EQ(mine["peers"].size(), 1u);
  EXPECT_EQ(mine["peers"][0]["node_key"], b.key);

  EXPECT_EQ(s.post(io, "lookup", {{"node_key", b.key}}, a.token).status, 200);
  auto none = s.post(io, "lookup", {{"host_name", "yarvo-999999999"}}, a.token);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(body(none)["code"], "not_found");
  for (const char* bad : {"yarvo-1234", "yarvo-*", "123456789"}) {
    auto r = s.post(io, "lookup", {{"host_name", bad}}, a.token);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body(r)["code"], "bad_name");
  }
  // Six lookups so far, the limit is six a window: walking the ID space stops here.
  auto limited = s.post(io, "lookup", {{"host_name", "yarvo-444555666"}}, a.token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(body(limited)["code"], "rate_limited");
  EXPECT_FALSE(limited.header("Retry-After").empty());
  EXPECT_EQ(s.post(io, "lookup", {{"host_name", "yarvo-111222333"}}, b.token).status, 200) << "each node counts alone";
}

TEST_F(Coord, PollTellsChangesOfflineAndRemoval) {
  auto& s = boot([](srv::coordConfig& c) {
    c.t.poll = std::chrono::milliseconds(400);
    c.t.online = std::chrono::milliseconds(300);
    c.t.sweep = std::chrono::milliseconds(100);
  });
  auto ann = s.account("ann");
  auto a = s.reg(io, 1, "yarvo-111222333", ann);
  auto b = s.reg(io, 2, "yarvo-444555666", ann);
  auto c = s.reg(io, 3, "yarvo-777888999", ann);
  s.poll(io, b.token, 0);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", b.name}}, a.token).status, 200);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", c.name}}, a.token).status, 200);
  auto full = body(s.poll(io, a.token, 0));
  ASSERT_EQ(full["peers"].size(), 2u);
  std::int64_t v = full["v"];

  // Nothing changed: the poll waits its time and keeps the version.
  auto quiet = body(s.poll(io, a.token, v));
  EXPECT_EQ(quiet["v"], v);
  EXPECT_TRUE(quiet["peers"].empty());
  EXPECT_FALSE(quiet.contains("full"));
  // A version this server does not know (its poll memory was swept, or
  // another server answered before) gets the whole set, marked full.
  auto unknown = body(s.poll(io, a.token, v + 1000));
  EXPECT_EQ(unknown["full"], true) << unknown.dump();
  EXPECT_EQ(unknown["peers"].size(), 2u);
  v = unknown["v"];

  // New endpoints of c: only c comes, in canonical form.
  EXPECT_EQ(s.post(io, "endpoints", {{"endpoints", {"1.2.3.4:41641", "[2001:DB8::1]:41641"}}}, c.token).status, 200);
  auto changed = body(s.poll(io, a.token, v));
  ASSERT_EQ(changed["peers"].size(), 1u) << changed.dump();
  EXPECT_EQ(changed["peers"][0]["endpoints"], json::array({"1.2.3.4:41641", "[2001:db8::1]:41641"}));
  v = changed["v"];
  for (json bad : {json{{"endpoints", {"1.2.3.4"}}}, json{{"endpoints", {"[::1:41641"}}},
                   json{{"endpoints", {"1.2.3.4:0"}}}, json{{"endpoints", "1.2.3.4:1"}}})
    EXPECT_EQ(s.post(io, "endpoints", bad, c.token).status, 400) << bad.dump();

  // b stops polling: after the online window a hears it is offline.
  bool sawOffline = false;
  for (int i = 0; i < 50 && !sawOffline; ++i) {
    auto p = body(s.poll(io, a.token, v));
    v = p["v"];
    for (const auto& peer : p["peers"])
      if (peer["node_key"] == b.key && peer["online"] == false) sawOffline = true;
  }
  EXPECT_TRUE(sawOffline);

  // c signs out: a's poll names it as removed.
  ASSERT_EQ(s.post(io, "deregister", json::object(), c.token).status, 200);
  auto removed = body(s.poll(io, a.token, v));
  EXPECT_EQ(removed["removed"], json::array({c.key})) << removed.dump();
  v = removed["v"];

  // Ten minutes without lookups or relayed traffic end the pair. The jump
  // in time also ages a's poll memory, and a sweep between two of its polls
  // forgets it: then the answer is the whole set, marked full, without b.
  s.skew = 11 * 60 * 1000;
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    auto p = body(s.poll(io, a.token, v));
    v = p["v"];
    bool hasB = false;
    for (const auto& peer : p["peers"]) hasB = hasB || peer["node_key"] == b.key;
    gone = p["removed"] == json::array({b.key}) || (p.value("full", false) && !hasB);
  }
  EXPECT_TRUE(gone);
}

TEST_F(Coord, RelayStampsTheSenderAndKeepsToThePeerSet) {
  auto& s = boot();
  auto ann = s.account("ann");
  auto a = s.reg(io, 1, "yarvo-111222333", ann);
  auto b = s.reg(io, 2, "yarvo-444555666", ann);
  auto c = s.reg(io, 3, "yarvo-777888999", ann);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", b.name}}, a.token).status, 200);

  std::string host = s.fr->address();
  EXPECT_EQ(relayClient(io, host, "").status, 401);
  EXPECT_EQ(relayClient(io, host, std::string(64, 'f')).status, 401);
  relayClient ra(io, host, a.token), rb(io, host, b.token), rc(io, host, c.token);
  ASSERT_EQ(ra.status, 101);
  ASSERT_EQ(rb.status, 101);
  ASSERT_EQ(rc.status, 101);

  // The peer's entry shows that it can be reached through the relay.
  std::string relayOfA;
  for (int i = 0; i < 50 && relayOfA.empty(); ++i) {
    relayOfA = body(s.post(io, "lookup", {{"node_key", a.key}}, b.token))["peer"]["relay"];
    if (relayOfA.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(relayOfA, "yarvo");

  ASSERT_TRUE(ra.send("short"));  // under a key's length: dropped, the connection stays
  // A payload that claims to come from c still arrives as a's.
  ASSERT_TRUE(ra.send(b.raw() + c.raw() + "hello"));
  auto got = rb.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a.raw() + c.raw() + "hello");
  ASSERT_TRUE(rb.send(a.raw() + "back"));
  EXPECT_EQ(ra.next().value_or(""), b.raw() + "back");

  // c is in nobody's set: nothing reaches it, and c reaches nobody.
  ASSERT_TRUE(ra.send(c.raw() + "not for you"));
  ASSERT_TRUE(rc.send(a.raw() + "let me in"));
  EXPECT_FALSE(rc.next(std::chrono::milliseconds(500)));
  ASSERT_TRUE(ra.send(b.raw() + "marker"));
  EXPECT_EQ(rb.next().value_or(""), a.raw() + "marker") << "a got nothing from c before this";

  // A second connection of a node replaces the first.
  relayClient ra2(io, host, a.token);
  ASSERT_EQ(ra2.status, 101);
  EXPECT_FALSE(ra.next(std::chrono::milliseconds(3000))) << "the old connection ends";
  ASSERT_TRUE(rb.send(a.raw() + "to the new one"));
  EXPECT_EQ(ra2.next().value_or(""), b.raw() + "to the new one");

  // The largest payload arrives whole (the client cuts it into several
  // WebSocket frames); one byte more is not relayed.
  std::string big(65535, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(ra2.send(b.raw() + big));
  auto whole = rb.next();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == a.raw() + big) << "got " << whole->size() << " bytes";
  ra2.send(b.raw() + big + "x");
  EXPECT_FALSE(rb.next(std::chrono::milliseconds(500)));
}

TEST_F(Coord, RelayDropsBeyondTheFrameLimit) {
  auto& s = boot([](srv::coordConfig& c) { c.limits.relayFramesPerSecond = 3; });
  auto ann = s.account("ann");
  auto a = s.reg(io, 1, "yarvo-111222333", ann);
  auto b = s.reg(io, 2, "yarvo-444555666", ann);
  ASSERT_EQ(s.post(io, "lookup", {{"host_name", b.name}}, a.token).status, 200);
  relayClient ra(io, s.fr->address(), a.token), rb(io, s.fr->address(), b.token);
  auto t0 = Clock::now();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(ra.send(b.raw() + std::to_string(i)));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int n = 0;
  while (rb.next(std::chrono::milliseconds(500))) ++n;
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 3 + static_cast<int>(secs * 3) + 1) << "sent in " << secs << " s";
}

}  // namespace
}  // namespace yarvo::test
