// Coordinated nodes against a real yarvo-server on loopback: registration
// and its refusals, lookups, a TCP stream between two nodes first through
// the relay and then directly, back to the relay when the direct path
// breaks, and a server restart the nodes come back from by themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "coord_server.h"
#include "overlay/coord/link.h"
#include "overlay/coord/node.h"
#include "overlay/key/node_key.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path tempPath(const std::string& what) {
  auto p = fs::temp_directory_path() /
           ("yarvo-coord-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + what);
  fs::remove_all(p);
  return p;
}

coordTiming quick() {
  coordTiming t;
  t.request = 5s;
  t.retryMin = 100ms;
  t.retryMax = 500ms;
  t.relayRetryMin = 100ms;
  t.relayRetryMax = 500ms;
  t.stunWait = 500ms;
  t.handshakes = 100ms;
  t.path.tick = 50ms;
  t.path.heartbeat = 200ms;
  t.path.directTimeout = 1s;
  t.path.upgradeMin = 200ms;
  t.path.upgradeMax = 800ms;
  t.wg.rekeyTimeout = 1s;
  return t;
}

struct nodeUnder {
  test::IoFixture io;  // the node's own I/O thread
  std::shared_ptr<node> n;
  std::atomic<bool> blockUdp{false};
  std::vector<std::string> lines;
  std::string renamed;  // mu: the name the node reads from now on, once set
  std::mutex mu;

  nodeUnder(const test::coordServer& srv, const fs::path& state, const std::string& name, const std::string& key,
            std::function<awaitable<Result<std::string>>()> fresh = {},
            std::function<void(coordTiming&)> tweak = {}, std::string pcName = "", std::string os = "") {
    coordNodeConfig c;
    c.pcName = [this, n = std::move(pcName)] {
      std::lock_guard lk(mu);
      return renamed.empty() ? n : renamed;
    };
    c.os = std::move(os);
    c.ex = io.ex();
    c.stateDir = state.string();
    c.hostName = name;
    c.controlURL = srv.url;
    c.authKey = key;
    c.freshKey = std::move(fresh);
    c.timing = quick();
    if (tweak) tweak(c.timing);
    c.listen = overlay::Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.log = [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
    c.udpAllowed = [this](const overlay::Endpoint&) { return !blockUdp.load(); };
    nodeConfig nc;
    nc.stateDir = c.stateDir;
    nc.hostName = c.hostName;
    link = std::make_shared<overlay::coordLink>(std::move(c));
    n = std::make_shared<node>(std::move(nc), link);
  }
  // The thread runs until the node's tasks have seen the close and ended.
  ~nodeUnder() {
    n->Close();
    auto until = Clock::now() + 10s;
    while (!link->settled() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  std::shared_ptr<overlay::coordLink> link;

  Error up() { return io.run(n->Up(Clock::now() + 15s)); }
  nodeStatus status() {
    auto r = io.run(n->Status(Clock::now() + 2s));
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
  std::optional<nodePeerStatus> peer(const std::string& name) {
    for (auto& p : status().peers)
      if (p.hostName == name) return p;
    return std::nullopt;
  }
  // Waits until pred holds for the peer's status.
  bool waitPeer(const std::string& name, std::function<bool(const nodePeerStatus&)> pred, Clock::duration within) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      auto p = peer(name);
      if (p && pred(*p)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool waitState(const std::string& want, Clock::duration within) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (status().backendState == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One round trip of n bytes over the stream, echoed by the other side.
awaitable<bool> echoOnce(StreamPtr s, std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> out(n, fill), in(n);
  if (co_await s->writeAll(asio::buffer(out))) co_return false;
  s->setReadDeadline(Clock::now() + 10s);
  if (co_await readFull(*s, asio::buffer(in))) co_return false;
  co_return in == out;
}

awaitable<void> echoServer(ListenerPtr l) {
  auto a = co_await l->accept();
  if (!a.ok()) co_return;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto r = co_await a.value->readSome(asio::buffer(buf));
    if (!r.ok()) break;
    if (co_await a.value->writeAll(asio::buffer(buf.data(), r.value))) break;
  }
}

TEST(CoordNode, TwoNodesRelayedThenDirectThenRelayedAgain) {
  auto dir = tempPath("all");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string());
  nodeUnder a(srv, dir / "a", "yarvo-100000001", srv.authKey("alice"));
  nodeUnder b(srv, dir / "b", "yarvo-100000002", srv.authKey("alice"));
  a.blockUdp = true;  // a firewall: a's UDP to and from peers goes nowhere

  // The session port is opened right after creation, before registration.
  auto l = b.n->Listen(7400);
  ASSERT_TRUE(l.ok()) << l.err.message();
  ASSERT_FALSE(a.up()) << "a";
  ASSERT_FALSE(b.up()) << "b";
  EXPECT_EQ(a.status().backendState, "Running");
  EXPECT_TRUE(fs::exists(dir / "a" / "node.token"));
  EXPECT_EQ(modeOf(dir / "a" / "node.token"), 0600u);
  asio::co_spawn(b.io.io, echoServer(l.value), asio::detached);

  // Names match without regard to case.
  ASSERT_FALSE(a.io.run(a.n->Lookup("YARVO-100000002")));
  auto pb = a.peer("yarvo-100000002");
  ASSERT_TRUE(pb);
  ASSERT_EQ(pb->addrs.size(), 2u);
  EXPECT_EQ(pb->addrs[0].rfind("100.", 0), 0u) << pb->addrs[0];  // IPv4 first
  // Online once b's first poll is open; a hears of it on its own poll.
  EXPECT_TRUE(a.waitPeer("yarvo-100000002", [](auto& p) { return p.online; }, 5s));
  EXPECT_TRUE(a.waitPeer("yarvo-100000002", [](auto& p) { return !p.relay.empty(); }, 5s));
  EXPECT_EQ(a.peer("yarvo-100000002")->direct, "");
  // The looked-up side hears of the asker through its poll.
  EXPECT_TRUE(b.waitPeer("yarvo-100000001", [](auto&) { return true; }, 5s));

  auto s = a.io.run(a.n->Dial(pb->addrs[0] + ":7400", Clock::now() + 15s, nullptr));
  ASSERT_TRUE(s.ok()) << s.err.message();
  EXPECT_TRUE(a.io.run(echoOnce(s.value, 200000, 1)));
  EXPECT_EQ(a.peer("yarvo-100000002")->relay, "yarvo");
  EXPECT_EQ(a.peer("yarvo-100000002")->direct, "");
  // The nodes told the service of their handshake: the lookup's pair is
  // confirmed and stays past the minute an unanswered lookup gets.
  EXPECT_TRUE(test::eventually(
      [&] { return srv.cell("SELECT COUNT(*) FROM coord_peers WHERE confirmed = 1") == "2"; }, 10s));
  EXPECT_EQ(srv.cell("SELECT COUNT(*) FROM coord_nodes WHERE reports = 1"), "2");

  // The firewall opens: the pings that kept going find the direct path.
  a.blockUdp = false;
  ASSERT_TRUE(a.waitPeer("yarvo-100000002", [](auto& p) { return !p.direct.empty(); }, 10s));
  EXPECT_EQ(a.peer("yarvo-100000002")->relay, "");
  EXPECT_TRUE(a.io.run(echoOnce(s.value, 200000, 2)));

  // It closes again mid-stream: within 5 s the packets go through the
  // relay, and the same stream carries on.
  a.blockUdp = true;
  ASSERT_TRUE(a.waitPeer("yarvo-100000002", [](auto& p) { return p.direct.empty() && !p.relay.empty(); }, 5s));
  EXPECT_TRUE(a.io.run(echoOnce(s.value, 200000, 3)));
  s.value->close();
}

TEST(CoordNode, RegistrationKeepsItsTokenAndHandlesRefusals) {
  auto dir = tempPath("reg");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string());
  std::string name = "yarvo-200000001";
  {
    nodeUnder a(srv, dir / "a", name, srv.authKey("alice"));
    ASSERT_FALSE(a.up());
  }
  struct row {
    const char* what;
    std::string token;  // written into net before the start; "" leaves it alone
    std::string key;
    bool renew;         // freshKey hands out a good key
    std::string account;  // of the fresh key
    errKind fails;      // errKind::other: it comes up
    std::string says;
  };
  std::vector<row> rows = {
      // The stored token proves the node: a dead network key does not matter.
      {"token kept", "", "dead-key", false, "", errKind::other, ""},
      // A token the service does not know: the network key registers anew.
      {"bad token", "bogus-token", srv.authKey("alice"), false, "", errKind::other, ""},
      // An expired key is never retried: a fresh one comes from the account code.
      {"key expired", "bogus-token", "expired-key", true, "alice", errKind::other, ""},
      // Another account's node may not take the name.
      {"name taken", "bogus-token", srv.authKey("mallory"), false, "", errKind::exists,
       "The ID 200 000 001 is already used by a PC of another account."},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.token.empty()) std::ofstream(dir / "a" / "node.token") << r.token << "\n";
    int renewed = 0;
    std::string freshKey = r.renew ? srv.authKey(r.account) : "";
    std::function<awaitable<Result<std::string>>()> fresh;
    if (r.renew)
      fresh = [&renewed, freshKey]() -> awaitable<Result<std::string>> {
        renewed++;
        co_return Result<std::string>{freshKey, {}};
      };
    nodeUnder a(srv, dir / "a", name, r.key, fresh);
    auto err = a.up();
    if (r.fails == errKind::other) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(a.status().backendState, "Running");
    } else {
      EXPECT_TRUE(err.is(r.fails)) << err.message();
      EXPECT_EQ(err.message(), r.says);
    }
    EXPECT_EQ(renewed, r.renew ? 1 : 0);
  }

  // Signing out releases the name and forgets the token; then another
  // account may have it.
  {
    nodeUnder a(srv, dir / "b", name, srv.authKey("alice"));
    ASSERT_FALSE(a.up());
    ASSERT_FALSE(a.io.run(a.n->Deregister()));
    EXPECT_FALSE(fs::exists(dir / "b" / "node.token"));
  }
  nodeUnder m(srv, dir / "m", name, srv.authKey("mallory"));
  EXPECT_FALSE(m.up());
}

// The service's bounds per account reach the user as the service's own sentence.
TEST(CoordNode, AccountBoundsShowTheServersSentence) {
  auto dir = tempPath("bounds");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string(), {"-account-nodes", "1", "-account-new-keys", "2"});
  {
    nodeUnder a(srv, dir / "a1", "yarvo-300000001", srv.authKey("alice"));
    ASSERT_FALSE(a.up());
    nodeUnder b(srv, dir / "a2", "yarvo-300000002", srv.authKey("alice"));
    auto err = b.up();
    EXPECT_TRUE(err.is(errKind::limited));
    EXPECT_EQ(err.message(), "This account has too many PCs on this Yarvo server.");
  }
  // Reinstalls of one PC replace it, but each brings a new key.
  for (int i = 0; i < 2; ++i) {
    nodeUnder r(srv, dir / ("b" + std::to_string(i)), "yarvo-300000003", srv.authKey("bob"));
    ASSERT_FALSE(r.up()) << i;
  }
  nodeUnder third(srv, dir / "b2", "yarvo-300000003", srv.authKey("bob"));
  auto err = third.up();
  EXPECT_TRUE(err.is(errKind::limited));
  EXPECT_EQ(err.message(), "Too many new PCs for this account in the last hour. Try again later.");
}

// The account's PCs as the node's registration describes them, and a PC
// removed from another: the running node stops as "Removed", and its next
// bring-up is refused for good with the server's sentence.
TEST(CoordNode, TellsItsNameAndStopsWhenRemoved) {
  auto dir = tempPath("pcs");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string());
  nodeUnder a(srv, dir / "a", "yarvo-400000001", srv.authKey("ann"), {}, {}, "Office", "linux");
  auto b = std::make_unique<nodeUnder>(srv, dir / "b", "yarvo-400000002", srv.authKey("ann"),
                                       std::function<awaitable<Result<std::string>>()>{}, std::function<void(coordTiming&)>{},
                                       "Laptop", "windows");
  ASSERT_FALSE(a.up());
  ASSERT_FALSE(b->up());
  ASSERT_TRUE(b->waitState("Running", 5s));
  overlay::coordURL u;
  std::string why;
  ASSERT_TRUE(overlay::parseCoordURL(srv.url, u, why)) << why;
  std::string tokA = loadNodeToken((dir / "a").string()).value;
  auto list = a.io.run(overlay::coordCall(u, "GET", "/coord/pcs", tokA, std::nullopt, Clock::now() + 5s));
  ASSERT_EQ(list.status, 200) << list.error;
  ASSERT_EQ(list.body["pcs"].size(), 1u) << list.body.dump();
  EXPECT_EQ(list.body["pcs"][0]["name"], "Laptop");
  EXPECT_EQ(list.body["pcs"][0]["os"], "windows");

  auto rm = a.io.run(overlay::coordCall(u, "POST", "/coord/remove", tokA, nlohmann::json{{"host_name", "yarvo-400000002"}},
                                        Clock::now() + 5s));
  ASSERT_EQ(rm.status, 200) << rm.error;
  EXPECT_TRUE(b->waitState("Removed", 10s)) << "the running node heard of it: " << b->status().backendState;
  b.reset();
  // The next start has only the account's network key: refused, once.
  nodeUnder again(srv, dir / "b", "yarvo-400000002", srv.authKey("ann"));
  auto err = again.up();
  EXPECT_TRUE(err.is(errKind::removed)) << err.message();
  EXPECT_EQ(err.message(), "This PC was removed from your account on another PC. Sign in again to add it back.");
  EXPECT_EQ(again.status().backendState, "Removed");
}

// The name is read at every registration, never kept from the start: a
// rename while the node could not reach the service goes with the
// registration that follows.
TEST(CoordNode, ARegistrationTellsTheNameInForceThen) {
  auto dir = tempPath("rename");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string());
  nodeUnder a(srv, dir / "a", "yarvo-410000001", srv.authKey("ann"), {}, {}, "Office", "linux");
  nodeUnder b(srv, dir / "b", "yarvo-410000002", srv.authKey("ann"), {}, {}, "Laptop", "windows");
  ASSERT_FALSE(a.up());
  ASSERT_FALSE(b.up());
  overlay::coordURL u;
  std::string why;
  ASSERT_TRUE(overlay::parseCoordURL(srv.url, u, why)) << why;
  auto nameOfB = [&] {
    std::string tokA = loadNodeToken((dir / "a").string()).value;
    auto list = a.io.run(overlay::coordCall(u, "GET", "/coord/pcs", tokA, std::nullopt, Clock::now() + 5s));
    EXPECT_EQ(list.status, 200) << list.error;
    return list.body["pcs"].size() == 1 ? list.body["pcs"][0].value("name", "") : list.body.dump();
  };
  EXPECT_EQ(nameOfB(), "Laptop");

  std::string addr = srv.addr;
  srv.stop();
  EXPECT_TRUE(b.waitState("Starting", 5s));
  {
    std::lock_guard lk(b.mu);
    b.renamed = "Ann's desk";
  }
  srv.start(addr);
  EXPECT_TRUE(b.waitState("Running", 10s));
  EXPECT_TRUE(a.waitState("Running", 10s));
  EXPECT_EQ(nameOfB(), "Ann's desk");
}

TEST(CoordNode, ComesBackRunningAfterTheServerRestarts) {
  auto dir = tempPath("restart");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string());
  nodeUnder a(srv, dir / "a", "yarvo-300000001", srv.authKey("alice"));
  nodeUnder b(srv, dir / "b", "yarvo-300000002", srv.authKey("alice"));
  ASSERT_FALSE(a.up());
  ASSERT_FALSE(b.up());
  ASSERT_FALSE(a.io.run(a.n->Lookup("yarvo-300000002")));
  std::string addr = srv.addr;
  srv.stop();
  EXPECT_TRUE(a.waitState("Starting", 5s));
  srv.start(addr);
  EXPECT_TRUE(a.waitState("Running", 10s));
  EXPECT_TRUE(b.waitState("Running", 10s));
  // Lookups work again with the same token.
  EXPECT_FALSE(b.io.run(b.n->Lookup("yarvo-300000001")));
}

TEST(CoordNode, IdlePeersLeaveTheSet) {
  auto dir = tempPath("idle");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string());
  nodeUnder a(srv, dir / "a", "yarvo-400000001", srv.authKey("alice"), {},
              [](coordTiming& t) { t.idlePeer = 1s; });
  nodeUnder b(srv, dir / "b", "yarvo-400000002", srv.authKey("alice"));
  ASSERT_FALSE(a.up());
  ASSERT_FALSE(b.up());
  ASSERT_FALSE(a.io.run(a.n->Lookup("yarvo-400000002")));
  ASSERT_TRUE(a.peer("yarvo-400000002"));
  // Without traffic or another lookup it goes; a lookup brings it back.
  auto until = Clock::now() + 10s;
  while (a.peer("yarvo-400000002") && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(a.peer("yarvo-400000002"));
  ASSERT_FALSE(a.io.run(a.n->Lookup("yarvo-400000002")));
  EXPECT_TRUE(a.peer("yarvo-400000002"));
  // A name nobody registered is the service's "not found".
  EXPECT_TRUE(a.io.run(a.n->Lookup("yarvo-499999999")));
}

// b has forgotten a (idle), but the service still has them as a pair: a's
// first handshake reaches b through the relay from a key b does not know,
// and b answers once the service vouches for that key.
TEST(CoordNode, AnswersAnUnknownKeyTheServiceVouchesFor) {
  auto dir = tempPath("vouch");
  test::removedAtEnd dirGone{dir};
  test::coordServer srv((dir / "server").string());
  nodeUnder a(srv, dir / "a", "yarvo-500000001", srv.authKey("alice"));
  nodeUnder b(srv, dir / "b", "yarvo-500000002", srv.authKey("alice"), {},
              [](coordTiming& t) { t.idlePeer = 1s; });
  auto l = b.n->Listen(7400);
  ASSERT_TRUE(l.ok());
  asio::co_spawn(b.io.io, echoServer(l.value), asio::detached);
  ASSERT_FALSE(a.up());
  ASSERT_FALSE(b.up());
  ASSERT_FALSE(a.io.run(a.n->Lookup("yarvo-500000002")));
  ASSERT_TRUE(b.waitPeer("yarvo-500000001", [](auto&) { return true; }, 5s));
  auto until = Clock::now() + 10s;
  while (b.peer("yarvo-500000001") && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(b.peer("yarvo-500000001"));

  auto pb = a.peer("yarvo-500000002");
  ASSERT_TRUE(pb);
  auto s = a.io.run(a.n->Dial(pb->addrs[0] + ":7400", Clock::now() + 15s, nullptr));
  ASSERT_TRUE(s.ok()) << s.err.message();
  EXPECT_TRUE(a.io.run(echoOnce(s.value, 1000, 7)));
  EXPECT_TRUE(b.peer("yarvo-500000001"));
  EXPECT_GE(b.link->device()->stats().unknownPeer.load(), 1u);  // it was a stranger's initiation
  s.value->close();
}

}  // namespace
