// tsNet against a node the test drives: what Up answers, the peer table a
// status query gives, and a record of every call tsNet makes into it.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "stream/stream.h"
#include "network/tsnet.h"
#include "testutil.h"

namespace yarvo::test {
namespace {

using namespace std::chrono_literals;

struct fakeListener : Listener {
  awaitable<Result<StreamPtr>> accept() override { co_return Result<StreamPtr>{nullptr, Error::of("closed")}; }
  void close() override { closed = true; }
  std::string addr() const override { return "100.64.0.1:7400"; }
  std::atomic<bool> closed{false};
};

class drivenNode : public tsNode {
 public:
  // Up answers these in turn, then the last one for good.
  void upAnswers(std::deque<Error> e) {
    std::lock_guard lk(mu);
    ups = std::move(e);
  }
  void table(nodeStatus s, Error err = {}) {
    std::lock_guard lk(mu);
    st = std::move(s);
    stErr = std::move(err);
  }

  awaitable<Error> Up(Clock::time_point) override {
    std::lock_guard lk(mu);
    ++upCalls;
    Error e = ups.empty() ? Error() : ups.front();
    if (ups.size() > 1) ups.pop_front();
    co_return e;
  }
  Error Start() override { return Error(); }
  awaitable<Result<nodeStatus>> Status(Clock::time_point) override {
    std::lock_guard lk(mu);
    events.push_back("status");
    co_return Result<nodeStatus>{st, stErr};
  }
  awaitable<void> Lookup(std::string name) override {
    std::lock_guard lk(mu);
    events.push_back("lookup " + name);
    if (onLookup) onLookup(st, name);
    co_return;
  }
  Result<ListenerPtr> Listen(std::uint16_t port) override {
    std::lock_guard lk(mu);
    listened = port;
    return {listener, Error()};
  }
  awaitable<Result<StreamPtr>> Dial(std::string addrPort, Clock::time_point, Signal*) override {
    std::lock_guard lk(mu);
    events.push_back("dial " + addrPort);
    co_return Result<StreamPtr>{nullptr, Error::of("dialled " + addrPort)};
  }
  awaitable<void> Deregister() override {
    std::lock_guard lk(mu);
    events.push_back(listener->closed ? "deregister, listener closed" : "deregister");
    co_return;
  }
  void Close() override {
    std::lock_guard lk(mu);
    ++closes;
  }

  int count(const std::string& ev) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), ev));
  }

  std::mutex mu;
  std::function<void(nodeStatus&, const std::string&)> onLookup;  // the service's answer, mu
  std::deque<Error> ups;
  nodeStatus st{"Running", {}};
  Error stErr;
  int upCalls = 0, closes = 0;
  std::uint16_t listened = 0;
  std::shared_ptr<fakeListener> listener = std::make_shared<fakeListener>();
  std::vector<std::string> events;
};

tsTiming quick() {
  tsTiming t;
  t.retry = 30ms;
  t.watch = 20ms;
  t.round = 100ms;
  t.pathQuery = 1s;
  return t;
}

struct rig {
  IoFixture io;
  std::shared_ptr<drivenNode> n = std::make_shared<drivenNode>();
  std::shared_ptr<tsNet> net;
  std::atomic<int> taken{0};
  std::atomic<int> removed{0};
  std::mutex saidMu;
  std::string said;  // saidMu: the sentence the removed hook was told

  explicit rig(std::deque<Error> ups = {}, bool newIDOnTaken = false, tsTiming t = quick()) {
    n->upAnswers(std::move(ups));
    tsConfig c;
    c.dataDir = "/nonexistent";
    c.id = "111222333";
    c.controlURL = "http://127.0.0.1:1/r";
    c.authKey = "key";
    c.t = t;
    net = newTSNet(io.ex(), c, [this](Executor, const tsConfig&, const std::string&, const std::string&) { return n; },
                   [this, newIDOnTaken](const Error&) {
                     ++taken;
                     return newIDOnTaken;
                   },
                   [this](const std::string& why) {
                     std::lock_guard lk(saidMu);
                     said = why;
                     ++removed;
                   });
  }
  ~rig() { net->close(); }
  bool online() {
    return eventually([&] { return net->Status().ok; });
  }
  std::string dial(const std::string& id) {
    return io.run(net->Dial(id, Clock::now() + 5s, nullptr)).err.message();
  }
};

nodePeerStatus peer(std::string name, std::vector<std::string> addrs, bool online, std::string direct = "",
                    std::string relay = "") {
  return {std::move(name), std::move(addrs), online, std::move(direct), std::move(relay)};
}

TEST(TSNet, BringUpRetriesUntilOnlineThenFoldsTheNodeState) {
  rig r({Error::of("no connection"), Error::of("no connection"), Error()});
  EXPECT_TRUE(eventually([&] { return r.net->Status().text == kNetRetrying; }));
  EXPECT_FALSE(r.net->Status().ok);
  ASSERT_TRUE(r.online()) << "came up by itself once Up worked";
  EXPECT_EQ(r.net->Status().text, kNetOnline);
  EXPECT_EQ(r.net->hostName(), "yarvo-111222333");

  r.n->table({"Starting", {}});
  EXPECT_TRUE(eventually([&] { return r.net->Status().text == kNetReconnecting; }));
  // A failing query leaves the line as it was.
  r.n->table({"Running", {}}, Error::of("status: timed out"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.net->Status().text, kNetReconnecting);
  r.n->table({"Running", {}});
  EXPECT_TRUE(r.online());
}

TEST(TSNet, CloseStopsEveryLoopAndTheNodeOnce) {
  rig r({Error::of("no connection")});
  ASSERT_TRUE(eventually([&] { return r.n->upCalls >= 2; }));
  r.net->close();
  r.net->close();
  EXPECT_TRUE(r.net->stopped());
  int ups = r.n->upCalls;
  std::this_thread::sleep_for(150ms);
  EXPECT_LE(r.n->upCalls, ups + 1) << "bring-up went on after close";
  EXPECT_EQ(r.n->closes, 1);
  EXPECT_EQ(r.net->Listen().err.message(), "");
  EXPECT_EQ(r.n->listened, kSessionPort);
}

TEST(TSNet, LeavingShutsTheSessionPortBeforeGivingTheNameBack) {
  rig r;
  ASSERT_TRUE(r.net->Listen().ok());
  r.io.run(r.net->leave());
  EXPECT_EQ(r.n->count("deregister, listener closed"), 1);
}

TEST(TSNet, TakenNameShowsTheReasonUnlessANewIDIsDrawn) {
  const auto refusal = Error::of("The ID 111 222 333 belongs to another account.", errKind::exists);
  {
    rig r({refusal});
    EXPECT_TRUE(eventually([&] { return r.net->Status().text == refusal.message(); }));
    EXPECT_FALSE(r.net->Status().ok);
  }
  {
    rig r({refusal}, true);
    ASSERT_TRUE(eventually([&] { return r.taken.load() == 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.n->upCalls, 1) << "kept registering a name it gave up";
    EXPECT_EQ(r.net->Status().text, kNetConnecting);
  }
}

// The account took this PC off its list: at the bring-up (the service's
// sentence) or while online (the link's state); either way the hook hears
// it once and nothing tries again.
TEST(TSNet, ARemovedPCStopsAndSaysSoOnce) {
  const auto gone = Error::of("Removed from the account, says the server.", errKind::removed);
  {
    rig r({gone});
    ASSERT_TRUE(eventually([&] { return r.removed.load() == 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.n->upCalls, 1) << "registered again with a refused key";
    EXPECT_EQ(r.removed.load(), 1);
    EXPECT_EQ(r.net->Status().text, gone.message());
    std::lock_guard lk(r.saidMu);
    EXPECT_EQ(r.said, gone.message());
  }
  {
    rig r;
    ASSERT_TRUE(r.online());
    r.n->table({"Removed", {}});
    ASSERT_TRUE(eventually([&] { return r.removed.load() == 1; }));
    EXPECT_FALSE(r.net->Status().ok);
    EXPECT_EQ(r.net->Status().text, kNetRemoved);
    int statuses = r.n->count("status");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.n->count("status"), statuses) << "the watch went on after the removal";
    EXPECT_EQ(r.removed.load(), 1);
  }
}

TEST(TSNet, AServersBoundShowsItsSentenceAndRetries) {
  const auto limited = Error::of("This account has too many PCs on this Yarvo server.", errKind::limited);
  rig r({limited});
  EXPECT_TRUE(eventually([&] { return r.net->Status().text == limited.message(); }));
  EXPECT_FALSE(r.net->Status().ok);
  // Once a PC is removed from the account the next try comes up.
  int before = r.n->upCalls;
  EXPECT_TRUE(eventually([&] { return r.n->upCalls > before; })) << "it keeps trying";
  r.n->upAnswers({Error()});
  EXPECT_TRUE(r.online());
}

TEST(TSNet, DialFindsThePeerOrSaysWhy) {
  const std::vector<nodePeerStatus> peers = {
      peer("YARVO-123456789", {"100.64.0.2", "fd7a::2"}, true),
      peer("yarvo-222333444", {"100.64.0.3"}, false),
      peer("yarvo-555666777", {}, true),  // no address yet: not a match
      peer("yarvo-987654321", {"fd7a::9"}, true),
  };
  struct dialCase {
    std::string id, want;
    int statusQueries;
  };
  const dialCase cases[] = {
      {"123456789", "dialled 100.64.0.2:7400", 1},  // names match in any case
      {"987654321", "dialled [fd7a::9]:7400", 1},
      {"222333444", "ID 222 333 444 is offline (Yarvo is not open on that PC)", 1},
      {"555666777", "ID 555 666 777 not found - check the number", 3},
      {"127.0.0.1:7002", "ID 127.0.0.1:7002 not found - check the number", 3},
  };
  auto t = quick();
  t.watch = 1h;  // its queries would count among the rounds'
  rig r({}, false, t);
  ASSERT_TRUE(r.online());
  r.n->table({"Running", peers});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    int before = r.n->count("status");
    auto t0 = Clock::now();
    EXPECT_EQ(r.dial(c.id), c.want);
    EXPECT_EQ(r.n->count("status") - before, c.statusQueries);
    // The three rounds end with three waits; a match waits for none.
    if (c.statusQueries == 3) EXPECT_GE(Clock::now() - t0, 300ms);
  }
}

TEST(TSNet, DialAsksTheServiceForThePeerItDoesNotKnowYet) {
  rig r;
  ASSERT_TRUE(r.online());
  r.n->onLookup = [](nodeStatus& st, const std::string& name) {
    st.peers.push_back(peer(name, {"100.64.0.7"}, true));
  };
  EXPECT_EQ(r.dial("444555666"), "dialled 100.64.0.7:7400");
  EXPECT_EQ(r.n->count("lookup yarvo-444555666"), 1);
}

TEST(TSNet, DialWhileOfflineAsksNothing) {
  rig r({Error::of("no connection")});
  EXPECT_EQ(r.dial("123456789"), kDialOffline);
  EXPECT_EQ(r.n->count("status"), 0);
}

TEST(TSNet, PathFromTheFirstPeerThatHasOne) {
  struct pathCase {
    std::vector<nodePeerStatus> peers;
    Error err;
    std::string want;
  };
  const pathCase cases[] = {
      {{peer("yarvo-123456789", {"100.64.0.2"}, true, "192.0.2.1:41641", "r1")}, {}, "direct"},
      {{peer("Yarvo-123456789", {"100.64.0.2"}, true, "", "r1")}, {}, "relay"},
      {{peer("yarvo-123456789", {"100.64.0.2"}, true)}, {}, ""},  // neither yet
      {{peer("yarvo-123456789", {}, true), peer("yarvo-123456789", {"fd7a::2"}, true, "", "r1")}, {}, "relay"},
      {{peer("yarvo-999999999", {"100.64.0.9"}, true, "192.0.2.9:1")}, {}, ""},
      {{peer("yarvo-123456789", {"100.64.0.2"}, true, "192.0.2.1:41641")}, Error::of("status: timed out"), ""},
  };
  rig r;
  for (const auto& c : cases) {
    r.n->table({"Running", c.peers}, c.err);
    EXPECT_EQ(r.net->Path("123456789"), c.want);
  }
}

// A wrong password from the overlay names the node behind its address.
TEST(TSNet, TheIDBehindAnOverlayAddress) {
  const std::vector<nodePeerStatus> peers = {
      peer("yarvo-123456789", {"100.64.0.2", "fd7a:115c:a1e0::2"}, true),
      peer("YARVO-987654321", {"100.64.0.3"}, false),
      peer("someone-else", {"100.64.0.4"}, true),
  };
  struct {
    const char* addr;
    Error err;
    const char* want;
  } cases[] = {
      {"100.64.0.2", {}, "123456789"},
      {"fd7a:115c:a1e0:0:0:0:0:2", {}, "123456789"},  // another spelling of the same address
      {"100.64.0.3", {}, "987654321"},
      {"100.64.0.4", {}, ""},  // not one of ours: no ID to give
      {"100.64.0.9", {}, ""},
      {"not an address", {}, ""},
      {"100.64.0.2", Error::of("status: timed out"), ""},
  };
  rig r;
  for (const auto& c : cases) {
    r.n->table({"Running", peers}, c.err);
    EXPECT_EQ(r.io.run(tsNet::idAt(r.net, c.addr)), c.want) << c.addr;
  }
  std::weak_ptr<tsNet> gone;
  EXPECT_EQ(r.io.run(tsNet::idAt(gone, "100.64.0.2")), "");
}

}  // namespace
}  // namespace yarvo::test
