// Connecting and ending as the home page sees it: a connect the user
// cancels, the sentences for failures, the end reason kept until seen, and
// the state keys that must not wait or that tell the truth about the port.
#include <future>

#include <nlohmann/json.hpp>

#include "account/acct_net.h"
#include "network/direct.h"
#include "stream/tcp.h"
#include "proto/messages.h"
#include "rig.h"

using namespace yarvo;
using namespace yarvo::test;
using namespace std::chrono_literals;
using nlohmann::json;

class ConnectRig : public RoutesRig {
 public:
  json connect(const std::string& id, const std::string& pass = "x") {
    return json::parse(api("/api/connect", json({{"id", id}, {"pass", pass}}).dump()).body);
  }
  json state() { return json::parse(api("/api/state").body); }
};

TEST_F(ConnectRig, ACancelledConnectReturnsToIdle) {
  viewerTiming t;
  t.dial = t.answer = 120s;  // only the cancel can end the wait
  v = std::make_shared<viewer>(*app, Platform{}, t);
  // Accepts and never answers.
  auto l = tcpListen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  struct Case {
    const char* what;
    std::string id;
    bool accept;
  } cases[] = {{"while dialling", "hang:7009", false}, {"while waiting for the answer", l.value->addr(), true}};
  for (auto& c : cases) {
    auto pending = std::async(std::launch::async, [&] { return connect(c.id); });
    StreamPtr accepted;
    if (c.accept) {
      auto s = io.run(l.value->accept());
      ASSERT_TRUE(s.ok());
      accepted = s.value;
    } else {
      for (int i = 0; i < 2000 && (net->dialled().empty() || net->dialled().back() != c.id); ++i)
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(json::parse(api("/api/connectcancel").body), json({{"ok", true}})) << c.what;
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << c.what << ": the connect went on waiting";
    EXPECT_EQ(pending.get(), json({{"cancelled", true}})) << c.what;
    auto st = state();
    EXPECT_FALSE(st.contains("view")) << c.what;
    EXPECT_FALSE(st.contains("ended")) << c.what;
    if (accepted) accepted->close();
  }
  // Cancelling with nothing running is harmless, and the viewer is free again.
  EXPECT_EQ(json::parse(api("/api/connectcancel").body), json({{"ok", true}}));
  connectViewer();
  l.value->close();
}

TEST_F(ConnectRig, FailuresReadAsSentences) {
  std::string closed;
  {
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    closed = l.value->addr();
    l.value->close();
  }
  EXPECT_EQ(connect(closed), json({{"error", "Nobody answers at " + closed + ". Is Yarvo running there?"}}));

  // A listener that hangs up on the hello.
  auto l = tcpListen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto hangUp = std::async(std::launch::async, [&] {
    auto s = io.run(l.value->accept());
    if (s.ok()) s.value->close();
  });
  EXPECT_EQ(connect(l.value->addr()), json({{"error", "The connection to the other PC was lost."}}));
  hangUp.get();
  l.value->close();
}

TEST_F(ConnectRig, TheEndReasonStaysUntilSeen) {
  // A host that vanishes while a file arrives.
  connectViewer();
  auto k = peer.current();
  io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
    co_await k->SendJSON(msgFileStart, encode(fileStart{5, "report.pdf", 1000}));
    Bytes data = {0, 0, 0, 5, 'a', 'b'};
    co_await k->SendLow(msgFileData, std::span<const std::uint8_t>(data));
  }(k));
  ASSERT_TRUE(stateUntil([](const json& st) {
    return st.contains("view") && !st["view"]["files"].empty() && st["view"]["files"][0]["done"] == 2;
  }));
  k->Close(Error::none());
  ASSERT_TRUE(stateUntil([](const json& st) { return st.contains("ended"); }));
  auto first = state()["ended"];
  EXPECT_EQ(first["reason"], "The connection to the other PC was lost. The transfer of report.pdf was cut off.");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state()["ended"], first) << "the reason did not stay";

  EXPECT_EQ(json::parse(api("/api/endseen").body), json({{"ok", true}}));
  EXPECT_FALSE(state().contains("ended"));

  // The host ends the next one; a new connect clears that reason too.
  connectViewer();
  io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
    co_await k->Send(msgBye, std::string_view("host ended"));
  }(peer.current()));
  ASSERT_TRUE(stateUntil([](const json& st) { return st.contains("ended"); }));
  auto second = state()["ended"];
  EXPECT_EQ(second["reason"], "The other side ended the session");
  EXPECT_NE(second["seq"], first["seq"]);
  connectViewer();
  EXPECT_FALSE(state().contains("ended"));
}

TEST_F(ConnectRig, TheStatePollNeverWaitsForPaths) {
  net->holdPaths(true);
  connectViewer();
  auto poll = std::async(std::launch::async, [&] { return state(); });
  bool answered = poll.wait_for(10s) == std::future_status::ready;
  net->holdPaths(false);
  ASSERT_TRUE(answered) << "the state poll waited for the network";
  EXPECT_EQ(poll.get()["view"]["path"], "");
  EXPECT_TRUE(stateUntil([](const json& st) { return st.contains("view") && st["view"]["path"] == "direct"; }));
}

TEST_F(ConnectRig, StateTellsTheTruthAboutThisPC) {
  EXPECT_FALSE(state().contains("direct"));
  EXPECT_FALSE(state().contains("guesses"));

  // The direct test mode on a port someone else holds.
  auto port = peer.addr.substr(peer.addr.rfind(':') + 1);
  app->net = newDirectNet(io.ex(), port);
  EXPECT_TRUE(app->net->Listen().err);
  auto st = state();
  EXPECT_EQ(st["net_ok"], false);
  EXPECT_EQ(st["net"], "Port " + port + " is in use by another program: nobody can connect to this PC (direct test mode).");
  EXPECT_EQ(st["direct"], "127.0.0.1:" + port);

  // A wrong password tried against this PC's host shows on its home page.
  app->net = net;
  EXPECT_EQ(connect(serveHost(), "wrong"), json({{"error", "Wrong password."}}));
  st = state();
  ASSERT_TRUE(st.contains("guesses")) << st.dump();
  EXPECT_EQ(st["guesses"]["n"], 1);
  EXPECT_EQ(st["guesses"]["addrs"], json::array({"127.0.0.1"}));
  EXPECT_EQ(st["guesses"]["limited"], false);
}

// The connect box's answers that need no dial, as the page gets them: the
// direct test mode on this rig's own port, then the network mode signed out
// (a real ID reaches the dial, which asks for the sign-in).
TEST_F(ConnectRig, WrongTargetsAreAnsweredAtOnce) {
  auto l = tcpListen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto own = l.value->addr();
  auto port = own.substr(own.rfind(':') + 1);
  app->net = newDirectNet(io.ex(), port);
  const std::string addrHint = "Type the other PC's address: its port (such as 7001) or host:port.";
  struct Case {
    std::string typed, text;
  } direct[] = {
      {port, "That is this PC's own address."},
      {" " + own + " ", "That is this PC's own address."},
      {"123 456 789",
       "123 456 789 is an ID; the direct test mode connects by address: type the other PC's port (such as 7001) or "
       "host:port."},
      {"99999", "99999 is not a port: a port is a number from 1 to 65535."},
      {"abc", addrHint},
  };
  for (auto& c : direct) EXPECT_EQ(connect(c.typed), json({{"error", c.text}})) << "'" << c.typed << "'";

  app->net = newAcctNet();
  Case network[] = {
      {"12345", kTypeIDHint},
      {"abc", kTypeIDHint},
      {"127.0.0.1:7001", kTypeIDHint},
      {"123 456 789", kDialSignedOut},
  };
  for (auto& c : network) EXPECT_EQ(connect(c.typed), json({{"error", c.text}})) << "'" << c.typed << "'";
  EXPECT_TRUE(net->dialled().empty());
  EXPECT_FALSE(state().contains("view"));
  l.value->close();
}

// In the direct test mode a nine-digit ID means nothing: the prompt and the
// host bar name the caller by its address, and no ID is sent to the page.
TEST_F(ConnectRig, TheDirectModeNamesTheCallerByAddress) {
  app->net = newDirectNet(io.ex(), "1");  // never listened on: only its address matters here
  auto hostAddr = serveHost();
  auto pending = std::async(std::launch::async, [&] { return connect(hostAddr, ""); });
  json st;
  ASSERT_TRUE(stateUntil([&](const json& s) { return s.contains("pending") && (st = s, true); }));
  EXPECT_EQ(st["pending"], json({{"name", app->Name()}, {"addr", "127.0.0.1"}}));
  EXPECT_EQ(json::parse(api("/api/accept", R"({"ok":true})").body), json({{"ok", true}}));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), json({{"ok", true}}));
  ASSERT_TRUE(stateUntil([&](const json& s) { return s.contains("host") && (st = s, true); }));
  EXPECT_EQ(st["host"]["peer_addr"], "127.0.0.1");
  EXPECT_FALSE(st["host"].contains("peer_id")) << st["host"].dump();
  EXPECT_EQ(app->Reachable(), "127.0.0.1:1");
}
