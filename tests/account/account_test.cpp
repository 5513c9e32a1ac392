// The account on the program's side against a stand-in account server:
// the calls' outcomes, the sign-in callback's rules, the attempt's life,
// the saved token at start-up, the key fetch and acctNet.
#include <cstdlib>
#include <regex>

#include "account/account.h"
#include "account/acct_net.h"
#include "account/call.h"
#include "account/server.h"
#include "account/signin.h"
#include "app/app.h"
#include "codec/codec.h"
#include "fixture.h"
#include "log/log.h"
#include "network/tsnet.h"
#include "platform/fake/secrets_fake.h"

namespace yarvo::test {
namespace {

const std::string kTok(64, 't');
const std::string kCode(48, 'c');

// The App outlives the I/O thread, so no task of the account's wakes to a
// destroyed App at the end of a test.
// Overlay nodes as goOnline makes them: each records what it was made
// with and what was asked of it; a refused host name fails Up as taken.
class madeNodes {
 public:
  struct one {
    std::string stateDir, hostName, authKey, controlURL;
    int listened = 0;
    bool closed = false;
  };
  class node : public tsNode {
   public:
    node(madeNodes* o, std::size_t i) : o_(o), i_(i) {}
    awaitable<Error> Up(Clock::time_point) override {
      o_->note(i_, "up");
      std::lock_guard lk(o_->mu_);
      if (o_->refused_ == o_->made_[i_].hostName)
        co_return Error::of("That ID belongs to another account.", errKind::exists);
      co_return Error::none();
    }
    Error Start() override { return Error::none(); }
    awaitable<Result<nodeStatus>> Status(Clock::time_point) override {
      co_return Result<nodeStatus>{{"Running", {}}, Error::none()};
    }
    awaitable<void> Lookup(std::string) override { co_return; }
    Result<ListenerPtr> Listen(std::uint16_t port) override {
      std::lock_guard lk(o_->mu_);
      o_->made_[i_].listened = port;
      return {nullptr, Error::none()};
    }
    awaitable<Result<StreamPtr>> Dial(std::string, Clock::time_point, Signal*) override {
      co_return Result<StreamPtr>{nullptr, Error::of("no dial here")};
    }
    awaitable<void> Deregister() override {
      o_->note(i_, "deregister");
      co_return;
    }
    void Close() override {
      o_->note(i_, "close");
      std::lock_guard lk(o_->mu_);
      o_->made_[i_].closed = true;
    }

   private:
    madeNodes* o_;
    std::size_t i_;
  };

  tsNodeMaker maker() {
    return [this](Executor, const tsConfig& c, const std::string& stateDir, const std::string& hostName) {
      std::lock_guard lk(mu_);
      made_.push_back({stateDir, hostName, c.authKey, c.controlURL});
      return std::make_shared<node>(this, made_.size() - 1);
    };
  }
  void refuse(std::string hostName) {
    std::lock_guard lk(mu_);
    refused_ = std::move(hostName);
  }
  std::vector<one> made() {
    std::lock_guard lk(mu_);
    return made_;
  }
  // What the last node made was asked, in order (its listener apart).
  std::string events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void note(std::size_t i, const char* ev) {
    std::lock_guard lk(mu_);
    if (i + 1 != made_.size()) return;
    events_ += events_.empty() ? ev : std::string(" ") + ev;
  }

 private:
  std::mutex mu_;
  std::vector<one> made_;
  std::string refused_;
  std::string events_;
};

struct rig {
  tmpFolder dir;
  std::shared_ptr<madeNodes> nodes = std::make_shared<madeNodes>();
  std::unique_ptr<App> app;
  IoFixture io;
  fakeAcctServer server{io.ex()};
  std::shared_ptr<fakeSecretStore> secrets = std::make_shared<fakeSecretStore>();
  std::shared_ptr<account> acct;
  std::shared_ptr<acctNet> net = newAcctNet();
  std::string opened;  // the start URL handed to the "browser"
  std::mutex mu;

  explicit rig(acctTiming t = {}, Config c = {}) {
    c.ID = "123456789";
    if (c.Name.empty()) c.Name = "My PC";
    app = std::make_unique<App>(dir.path, c);
    app->net = net;
    logOpen(dir.path + "/yarvo.log");
    acctOptions o;
    o.base = server.base;
    o.t = t;
    o.makeNode = nodes->maker();
    o.net.retry = std::chrono::milliseconds(20);
    o.secrets = secrets;
    o.openBrowser = [this](const std::string& url) {
      std::lock_guard lk(mu);
      opened = url;
      return Error::none();
    };
    acct = account::make(*app, io.ex(), o);
  }
  ~rig() {
    // The attempt's server belongs to the I/O context: let go of it first.
    acct->CancelSignIn();
    logOpen("");
  }
  nlohmann::json state() { return acctState(*app); }
  Error signIn() { return io.run(acct->SignIn()); }
  std::string cbAddr() {
    std::lock_guard lk(mu);
    std::smatch m;
    if (!std::regex_search(opened, m, std::regex("port=([0-9]+)"))) return "";
    return "127.0.0.1:" + m[1].str();
  }
  std::string log() { return readFile(dir.path + "/yarvo.log"); }
  std::string configFile() { return readFile(dir.path + "/config.json"); }
};

cannedAnswer finishOK(const seenCall&) {
  return {200, nlohmann::json{{"token", kTok}, {"email", "ann@example.com"}, {"name", "Ann"}}.dump()};
}

TEST(AcctCall, AnswersBecomeStatusAndText) {
  IoFixture io;
  fakeAcctServer server(io.ex());
  struct row {
    const char* what;
    cannedAnswer answer;
    int status;
    std::string err;
    std::string token;  // expected "token" field
  };
  std::string huge = "{\"token\":\"" + std::string(kMaxAnswerBody, 'x') + "\"}";
  std::vector<row> rows = {
      {"keys in any letter case", {200, R"({"TOKEN":"abc","Email":"e","name":"n"})"}, 200, "", "abc"},
      {"not JSON", {200, "<html>"}, 200, kUnreadable, ""},
      {"a number where text belongs", {200, R"({"token":5})"}, 200, kUnreadable, ""},
      {"an array", {200, "[]"}, 200, kUnreadable, ""},
      {"over the body limit", {200, huge}, 200, kUnreadable, ""},
      {"error sentence", {503, R"({"error":"Yarvo is resting. Try later."})"}, 503, "Yarvo is resting. Try later.", ""},
      {"error key in capitals", {400, R"({"Error":"Bad request."})"}, 400, "Bad request.", ""},
      {"no error text", {502, "gateway"}, 502, "Yarvo server answered 502", ""},
      {"empty error text", {500, R"({"error":""})"}, 500, "Yarvo server answered 500", ""},
  };
  for (auto& r : rows) {
    server.answer([a = r.answer](const seenCall&) { return a; });
    auto rep = io.run(acctCall(server.base, "GET", "/keys", "", std::nullopt, {"token", "email"}, std::chrono::seconds(20)));
    EXPECT_EQ(rep.status, r.status) << r.what;
    EXPECT_EQ(rep.err ? rep.err.message() : "", r.err) << r.what;
    EXPECT_EQ(rep.get("token"), r.token) << r.what;
  }

  // What goes out: the method, the path under the base, the token and the body.
  server.answer([](const seenCall&) { return cannedAnswer{200, "{}"}; });
  auto rep = io.run(acctCall(server.base, "POST", "/google/finish", "tok", nlohmann::json{{"code", "c"}}, {},
                             std::chrono::seconds(20)));
  EXPECT_FALSE(rep.err);
  auto seen = server.calls().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/r/acct/google/finish");
  EXPECT_EQ(seen.auth, "Bearer tok");
  EXPECT_EQ(seen.body, R"({"code":"c"})");
}

TEST(AcctCall, NoAnswerIsStatusZero) {
  IoFixture io;
  // A listener that never accepts: the connection completes in its backlog
  // and the answer never comes.
  tcp::acceptor silent(io.io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string silentBase = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  tcp::acceptor closed(io.io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string closedBase = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  for (auto& base : {silentBase, closedBase}) {
    auto rep = io.run(acctCall(base, "GET", "/keys", "", std::nullopt, {}, std::chrono::milliseconds(200)));
    EXPECT_EQ(rep.status, 0) << base;
    EXPECT_EQ(rep.err.message(), kNoServer) << base;
  }
  auto bad = io.run(acctCall("ftp://x", "GET", "/keys", "", std::nullopt, {}, std::chrono::seconds(1)));
  EXPECT_EQ(bad.status, 0);
  EXPECT_TRUE(bad.err);
  EXPECT_NE(bad.err.message(), kNoServer);
}

TEST(AcctBase, FromTheRelayURL) {
  struct row {
    const char* relay;
    const char* base;
  };
  for (auto r : {row{"ws://127.0.0.1:7480/r", "http://127.0.0.1:7480/r/acct"},
                 row{"ws://127.0.0.1:7480/r/", "http://127.0.0.1:7480/r/acct"},
                 row{"wss://relay.example/r//", "https://relay.example/r//acct"}}) {
    ::setenv("YARVO_RELAY", r.relay, 1);
    EXPECT_EQ(acctBase(), r.base) << r.relay;
  }
  ::unsetenv("YARVO_RELAY");
  EXPECT_EQ(acctBase().rfind("https://", 0), 0u);
}

TEST(AcctBase, CoordinationFromTheSettingsTheRelayOrTheDefault) {
  EXPECT_EQ(controlBase(""), kDefaultControlURL);
  ::setenv("YARVO_RELAY", "ws://10.0.0.1:7480/r/", 1);
  EXPECT_EQ(controlBase(""), "http://10.0.0.1:7480/r") << "the account service's own server";
  EXPECT_EQ(controlBase("https://coord.example/r"), "https://coord.example/r");
  ::unsetenv("YARVO_RELAY");
}

// The Options page's server lands in relay_url and control_url; YARVO_RELAY
// goes before both, while a control_url written alone keeps its place.
TEST(AcctBase, TheSavedServerUnlessYARVO_RELAYIsSet) {
  const std::string relay = "wss://s.example/r", control = "https://s.example/r";
  EXPECT_EQ(relayURL(relay + "/"), relay);
  EXPECT_EQ(acctBase(relay), "https://s.example/r/acct");
  EXPECT_EQ(controlBase(control, relay), control);
  EXPECT_EQ(controlBase("", relay), control);
  ::setenv("YARVO_RELAY", "ws://10.0.0.1:7480/r", 1);
  EXPECT_EQ(relayURL(relay), "ws://10.0.0.1:7480/r");
  EXPECT_EQ(acctBase(relay), "http://10.0.0.1:7480/r/acct");
  EXPECT_EQ(controlBase(control, relay), "http://10.0.0.1:7480/r");
  EXPECT_EQ(controlBase("https://coord.example/r", ""), "https://coord.example/r");
  ::unsetenv("YARVO_RELAY");
}

TEST(SignIn, CallbackRefusesBadRequestsWithoutCallingTheServer) {
  rig r;
  r.server.answer(finishOK);
  ASSERT_FALSE(r.signIn());
  EXPECT_TRUE(r.state()["busy"]);
  std::string addr = r.cbAddr();
  ASSERT_FALSE(addr.empty()) << r.opened;
  EXPECT_TRUE(std::regex_search(r.opened, std::regex("^" + r.server.base +
                                                     "/google/start\\?port=[0-9]+&ch=[0-9a-f]{64}&device=My\\+PC$")))
      << r.opened;

  std::string port = addr.substr(addr.rfind(':') + 1);
  struct row {
    const char* what;
    std::string target, host;
    http::verb verb = http::verb::get;
  };
  std::vector<row> rows = {
      {"47 characters", "/cb?code=" + kCode.substr(1), addr},
      {"49 characters", "/cb?code=" + kCode + "c", addr},
      {"capitals", "/cb?code=" + std::string(47, 'c') + "C", addr},
      {"no code", "/cb", addr},
      {"a name for the loopback", "/cb?code=" + kCode, "localhost:" + port},
      {"no port in Host", "/cb?code=" + kCode, "127.0.0.1"},
      {"POST", "/cb?code=" + kCode, addr, http::verb::post},
  };
  for (auto& c : rows) {
    auto res = httpGet(addr, c.target, c.host, c.verb);
    EXPECT_EQ(res.status, 403) << c.what;
    EXPECT_EQ(res.body, "forbidden") << c.what;
  }
  EXPECT_EQ(r.server.calls().size(), 0u);

  auto ok = httpGet(addr, "/cb?code=" + kCode, addr);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "text/html; charset=utf-8");
  EXPECT_NE(ok.body.find("You are signed in"), std::string::npos);
  EXPECT_NE(ok.body.find("Signed in to Yarvo as ann@example.com. You can close this tab and go back to Yarvo."),
            std::string::npos);
  auto fin = nlohmann::json::parse(r.server.calls().at(0).body);
  EXPECT_EQ(fin["code"], kCode);
  EXPECT_EQ(fin["verifier"].get<std::string>().size(), 64u);
  EXPECT_EQ(r.opened.find(fin["verifier"].get<std::string>()), std::string::npos) << "the verifier left the PC";

  ASSERT_TRUE(eventually([&] { return r.state()["in"] == true && r.state()["busy"] == false; }));
  EXPECT_EQ(r.state()["email"], "ann@example.com");
  EXPECT_EQ(acctToken(*r.app), kTok);
  // Stored sealed, never in the clear; the attempt's server is gone.
  ASSERT_TRUE(eventually([&] { return r.configFile().find("acct_tok") != std::string::npos; }));
  EXPECT_EQ(r.configFile().find(kTok), std::string::npos);
  EXPECT_EQ(r.log().find(kTok), std::string::npos);
  EXPECT_NE(r.log().find("account: signed in"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return httpGet(addr, "/cb?code=" + kCode, addr).status == 0; }));
}

// A web page can find the callback's port and send junk callbacks; with a
// server that hands back our value, those never count, and the real
// callback (which the server's redirect gives the value) still signs in.
TEST(SignIn, CallbacksWithoutTheServersValueUseUpNoTry) {
  rig r;
  r.server.info({200, R"({"callback_value":true,"later":"keys"})"});
  r.server.answer(finishOK);
  ASSERT_FALSE(r.signIn());
  EXPECT_EQ(r.server.infoCalls(), 1);
  std::smatch m;
  std::string opened = r.opened;
  ASSERT_TRUE(std::regex_search(opened, m, std::regex("^" + r.server.base +
                                                      "/google/start\\?port=[0-9]+&ch=[0-9a-f]{64}&cb=([0-9a-f]{32})"
                                                      "&device=My\\+PC$")))
      << opened;
  std::string value = m[1], addr = r.cbAddr();
  std::string wrong = value;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  std::vector<std::string> junk = {"/cb?code=" + kCode,
                                   "/cb?code=" + kCode + "&s=",
                                   "/cb?code=" + kCode + "&s=" + wrong,
                                   "/cb?code=" + kCode + "&s=" + value.substr(1),
                                   "/cb?code=" + kCode + "&s=" + value + "0",
                                   "/cb?s=" + wrong + "&code=" + kCode};
  for (int round = 0; round < 2; ++round)
    for (const auto& t : junk) EXPECT_EQ(httpGet(addr, t, addr).status, 403) << t;
  EXPECT_EQ(r.server.calls().size(), 0u) << "none reached the server";
  auto ok = httpGet(addr, "/cb?code=" + kCode + "&s=" + value, addr);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("You are signed in"), std::string::npos) << ok.body;
  ASSERT_TRUE(eventually([&] { return r.state()["in"] == true && r.state()["busy"] == false; }));

  // Each attempt draws its own value.
  ASSERT_FALSE(r.signIn());
  opened = r.opened;
  ASSERT_TRUE(std::regex_search(opened, m, std::regex("&cb=([0-9a-f]{32})&"))) << opened;
  EXPECT_NE(m[1], value);
}

// Only an older server (404) is signed in without the value; a server that
// cannot answer, or whose answer makes no sense, starts no sign-in.
TEST(SignIn, TheServersInfoDecidesOrStopsTheSignIn) {
  struct row {
    const char* what;
    cannedAnswer info;
    std::string err;  // empty: started
  } rows[] = {
      {"an older server", {404, ""}, ""},
      {"a server with trouble", {503, R"({"error":"Try again later."})"}, "Try again later."},
      {"an answer without the key", {200, "{}"}, kUnreadable},
      {"the key not true", {200, R"({"callback_value":"yes"})"}, kUnreadable},
      {"no JSON", {200, "callback_value"}, kUnreadable},
  };
  for (const auto& c : rows) {
    rig r;
    r.server.info(c.info);
    auto err = r.signIn();
    EXPECT_EQ(err.message(), c.err) << c.what;
    EXPECT_EQ(r.state()["busy"], c.err.empty()) << c.what;
    EXPECT_EQ(r.opened.find("&cb="), std::string::npos) << c.what;
    EXPECT_EQ(r.opened.empty(), !c.err.empty()) << c.what;
  }
}

TEST(SignIn, FailedFinishKeepsTheAttemptOpenForFiveCallbacks) {
  rig r;
  std::atomic<int> n{0};
  r.server.answer([&](const seenCall&) {
    // First a token of the wrong length, then the server's own sentence.
    if (n++ == 0) return cannedAnswer{200, nlohmann::json{{"token", "short"}, {"email", "e"}, {"name", "n"}}.dump()};
    return cannedAnswer{400, R"({"error":"That sign-in code <b>expired</b>."})"};
  });
  ASSERT_FALSE(r.signIn());
  std::string addr = r.cbAddr();
  auto first = httpGet(addr, "/cb?code=" + kCode, addr);
  EXPECT_NE(first.body.find("Sign-in did not work"), std::string::npos);
  EXPECT_NE(first.body.find(std::string(kUnreadable) + " Go back to Yarvo and try again."), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    auto res = httpGet(addr, "/cb?code=" + kCode, addr);
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("That sign-in code &lt;b&gt;expired&lt;/b&gt;. Go back"), std::string::npos) << res.body;
  }
  EXPECT_EQ(httpGet(addr, "/cb?code=" + kCode, addr).status, 403);
  EXPECT_EQ(r.server.count("/r/acct/google/finish"), 5u);
  EXPECT_TRUE(r.state()["busy"]);
  EXPECT_FALSE(r.state()["in"]);
}

TEST(SignIn, AnAttemptEndsByANewerOneACancelOrItsDeadline) {
  acctTiming t;
  t.signin = std::chrono::milliseconds(300);
  {
    rig r;  // a newer sign-in closes the older one's server and leaves the new one busy
    ASSERT_FALSE(r.signIn());
    std::string first = r.cbAddr();
    ASSERT_FALSE(r.signIn());
    std::string second = r.cbAddr();
    ASSERT_NE(first, second);
    ASSERT_TRUE(eventually([&] { return httpGet(first, "/cb?code=" + kCode, first).status == 0; }));
    EXPECT_TRUE(r.state()["busy"]);
    EXPECT_EQ(r.state()["err"], "");
    EXPECT_EQ(httpGet(second, "/cb", second).status, 403);

    r.acct->CancelSignIn();  // cancel: not busy, no error, server gone
    EXPECT_FALSE(r.state()["busy"]);
    ASSERT_TRUE(eventually([&] { return httpGet(second, "/cb", second).status == 0; }));
    EXPECT_EQ(r.state()["err"], "");
  }
  {
    rig r(t);  // nobody finishes in the browser
    ASSERT_FALSE(r.signIn());
    ASSERT_TRUE(eventually([&] { return r.state()["busy"] == false; }));
    EXPECT_EQ(r.state()["err"], kSignInTimedOut);
  }
}

// The home page offers the start address for any browser on this PC: at
// once when the browser cannot be started, else once it has not brought
// the callback in a while; a sign-in finished from that address counts.
TEST(SignIn, TheStartAddressIsOfferedWhenNoBrowserBringsTheCallback) {
  {
    rig r;
    r.acct = account::make(*r.app, r.io.ex(), [&] {
      acctOptions o = r.acct->options();
      o.openBrowser = [](const std::string&) { return Error::of("no browser"); };
      return o;
    }());
    ASSERT_FALSE(r.signIn());
    auto st = r.state();
    EXPECT_TRUE(st["busy"]);
    ASSERT_TRUE(st.contains("url")) << st;
    EXPECT_EQ(st["url"].get<std::string>().rfind(r.server.base + "/google/start?port=", 0), 0u) << st;
    r.acct->CancelSignIn();
    EXPECT_FALSE(r.state().contains("url"));
  }
  {
    rig r;  // the browser took it: nothing to offer yet
    ASSERT_FALSE(r.signIn());
    EXPECT_TRUE(r.state()["busy"]);
    EXPECT_FALSE(r.state().contains("url"));
  }
  acctTiming t;
  t.browserWait = std::chrono::milliseconds(1);
  rig r(t);
  r.server.answer(finishOK);
  ASSERT_FALSE(r.signIn());
  ASSERT_TRUE(eventually([&] { return r.state().contains("url"); }));
  EXPECT_EQ(r.state()["url"], r.opened);
  std::string addr = r.cbAddr();
  EXPECT_EQ(httpGet(addr, "/cb?code=" + kCode, addr).status, 200);
  ASSERT_TRUE(eventually([&] { return r.state()["in"] == true && r.state()["busy"] == false; }));
  EXPECT_FALSE(r.state().contains("url"));
}

TEST(SignIn, NoBrowserWritesTheStartURLToTheLog) {
  rig r;
  ::setenv("YARVO_SIGNIN_NOBROWSER", "1", 1);
  auto err = r.signIn();
  ::unsetenv("YARVO_SIGNIN_NOBROWSER");
  ASSERT_FALSE(err);
  EXPECT_EQ(r.opened, "");
  std::smatch m;
  std::string log = r.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("signin url (http://\\S+/google/start\\?port=[0-9]+\\S+)"))) << log;
  r.acct->CancelSignIn();
}

TEST(SignInPage, EscapesAndForgetsTheAddress) {
  auto p = signinPage(false, "<Title>", "Ann & \"Bob\" 'x' <script>");
  EXPECT_EQ(p[http::field::cache_control], "no-store");
  EXPECT_NE(p.body().find("&lt;Title&gt;"), std::string::npos);
  EXPECT_NE(p.body().find("Ann &amp; &#34;Bob&#34; &#39;x&#39; &lt;script&gt;"), std::string::npos);
  EXPECT_NE(p.body().find("#ff8a8a"), std::string::npos);
  EXPECT_NE(p.body().find("replaceState"), std::string::npos);
  EXPECT_NE(signinPage(true, "t", "x").body().find("#20d8fc"), std::string::npos);
}

TEST(LoadAccount, SavedTokenAtStartUp) {
  fakeSecretStore seal;
  auto sealed = [&](const std::string& s) { return base64Encode(seal.protect(s).value); };
  struct row {
    const char* what;
    std::string saved;
    bool broken = false, unavailable = false;
    bool in = false, kept = false;
    std::string logged;
  };
  std::vector<row> rows = {
      {"readable", sealed(kTok), false, false, true, true, ""},
      {"sealed by someone else", sealed(kTok), true, false, false, false,
       "account: saved sign-in could not be read (the saved bytes do not open)"},
      {"wrong length", sealed("abc"), false, false, false, false, "account: saved sign-in could not be read ()"},
      {"not Base64", "%%%", false, false, false, false, "account: saved sign-in could not be read (illegal base64 data)"},
      {"keyring locked", sealed(kTok), false, true, false, true, "account: keyring not available"},
  };
  for (auto& c : rows) {
    Config cfg;
    cfg.AcctTok = c.saved;
    cfg.AcctEmail = "ann@example.com";
    rig r({}, cfg);
    r.secrets->broken = c.broken;
    r.secrets->unavailable = c.unavailable;
    r.acct->loadAccount();
    EXPECT_EQ(r.state()["in"], c.in) << c.what;
    std::lock_guard lk(r.app->mu);
    EXPECT_EQ(r.app->cfg.AcctTok == c.saved, c.kept) << c.what;
    EXPECT_EQ(r.app->cfg.AcctEmail.empty(), !c.kept) << c.what;
    if (!c.logged.empty()) EXPECT_NE(r.log().find(c.logged), std::string::npos) << c.what << "\n" << r.log();
    if (!c.kept) EXPECT_EQ(r.configFile().find("acct_"), std::string::npos) << c.what;
    if (c.unavailable) EXPECT_NE(r.app->acctErr.find("keyring is locked or not running"), std::string::npos);
  }
}

TEST(SetAccount, WithoutAKeyringTheSignInLastsForThisRun) {
  Config cfg;
  cfg.AcctTok = "b2xk";  // an older saved sign-in
  rig r({}, cfg);
  r.secrets->unavailable = true;
  ASSERT_FALSE(r.acct->setAccount(kTok, "ann@example.com", "Ann"));
  EXPECT_EQ(acctToken(*r.app), kTok);
  EXPECT_EQ(r.configFile().find("acct_tok"), std::string::npos);
  EXPECT_EQ(r.configFile().find(kTok), std::string::npos);
  EXPECT_NE(r.state()["err"].get<std::string>().find("only until it ends"), std::string::npos);
}

void signedIn(rig& r) {
  ASSERT_FALSE(r.acct->setAccount(kTok, "old@example.com", "Old"));
}

TEST(GoOnline, KeysAnswers) {
  {
    rig r;  // the key arrives: texts updated, the node made from it and brought up
    signedIn(r);
    r.server.answer([](const seenCall&) {
      return cannedAnswer{200, R"({"auth_key":"nk-secret","email":"ann@example.com","name":"Ann"})"};
    });
    startGoOnline(r.acct);
    ASSERT_TRUE(eventually([&] { return r.net->Status().ok; }));
    EXPECT_EQ(r.net->Status().text, "Online");
    EXPECT_EQ(r.state()["email"], "ann@example.com");
    EXPECT_EQ(r.server.calls().at(0).auth, "Bearer " + kTok);
    EXPECT_NE(r.configFile().find("ann@example.com"), std::string::npos);
    EXPECT_EQ(r.log().find("nk-secret"), std::string::npos);
    auto made = r.nodes->made();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].stateDir, r.dir.path + "/net");
    EXPECT_EQ(made[0].hostName, "yarvo-123456789");
    EXPECT_EQ(made[0].authKey, "nk-secret");
    EXPECT_EQ(made[0].listened, 7400);

    // Signing out gives the name back before the node stops.
    r.io.run(r.acct->SignOut());
    EXPECT_EQ(r.net->Status().text, kSignedOutText);
    auto ends = [](const std::string& s, const std::string& tail) {
      return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(eventually([&] { return ends(r.nodes->events(), "up deregister close"); })) << r.nodes->events();
    EXPECT_TRUE(eventually([&] { return r.server.count("/r/acct/logout") == 1; }));
  }
  for (int status : {401, 403}) {
    rig r;  // the saved token is no longer accepted
    signedIn(r);
    r.server.answer([status](const seenCall&) { return cannedAnswer{status, R"({"error":"Unknown token."})"}; });
    r.io.run(r.acct->goOnline());
    auto s = r.state();
    EXPECT_FALSE(s["in"]) << status;
    EXPECT_EQ(s["err"], kSignInEnded) << status;
    EXPECT_EQ(s["email"], "") << status;
    EXPECT_EQ(r.net->Status().text, kSignedOutText) << status;
    EXPECT_EQ(r.configFile().find("acct_"), std::string::npos) << status;
  }
  {
    rig r;  // not signed in, or the direct test mode: no call at all
    r.io.run(r.acct->goOnline());
    signedIn(r);
    r.app->net = nullptr;
    r.io.run(r.acct->goOnline());
    EXPECT_EQ(r.server.calls().size(), 0u);
    EXPECT_FALSE(r.state()["need"]);
  }
}

TEST(GoOnline, SigningOutStopsTheRetries) {
  acctTiming t;
  t.retry = std::chrono::milliseconds(20);
  rig r(t);
  signedIn(r);
  std::atomic<int> n{0};
  r.server.answer([&](const seenCall& c) {
    if (c.target.find("/keys") == std::string::npos) return cannedAnswer{200, "{}"};
    // Alternately a fault of the server's and an answer without a key.
    return n++ % 2 ? cannedAnswer{200, R"({"auth_key":"","email":"e"})"} : cannedAnswer{503, R"({"error":"Busy."})"};
  });
  startGoOnline(r.acct);
  ASSERT_TRUE(eventually([&] { return r.server.count("/r/acct/keys") >= 3; }));
  // Between the calls; during one it says it is connecting.
  EXPECT_TRUE(eventually([&] { return r.net->Status().text == "Offline - retrying (check internet)"; }));
  EXPECT_NE(r.log().find("account keys: Busy."), std::string::npos);
  EXPECT_NE(r.log().find("account keys: no network key"), std::string::npos);

  r.io.run(r.acct->SignOut());
  ASSERT_TRUE(eventually([&] { return r.server.count("/r/acct/logout") == 1; }));
  auto logout = r.server.calls();
  for (auto& c : logout)
    if (c.target == "/r/acct/logout") EXPECT_EQ(c.auth, "Bearer " + kTok);
  std::size_t after = r.server.count("/r/acct/keys");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(r.server.count("/r/acct/keys"), after + 1) << "retries went on after the sign-out";
  EXPECT_EQ(r.net->Status().text, kSignedOutText);
  EXPECT_FALSE(r.state()["in"]);
  EXPECT_EQ(r.state()["err"], "");
  EXPECT_NE(r.log().find("account: signed out"), std::string::npos);
}

TEST(GoOnline, ATakenNameAtTheFirstRegistrationDrawsANewID) {
  rig r;
  signedIn(r);
  r.server.answer([](const seenCall&) { return cannedAnswer{200, R"({"auth_key":"nk","email":"a@b.c","name":"A"})"}; });
  r.nodes->refuse("yarvo-123456789");
  startGoOnline(r.acct);
  ASSERT_TRUE(eventually([&] { return r.net->Status().ok; }));
  std::string id = r.app->ID();
  EXPECT_NE(id, "123456789");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{9}")));
  EXPECT_NE(r.configFile().find("\"" + id + "\""), std::string::npos) << "the new ID is saved";
  auto made = r.nodes->made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].hostName, "yarvo-" + id);
  EXPECT_TRUE(made[0].closed);
  EXPECT_NE(r.log().find("This PC's ID is now " + id.substr(0, 3) + " "), std::string::npos);
  r.io.run(r.acct->SignOut());
  EXPECT_TRUE(eventually([&] { return r.nodes->made()[1].closed && r.server.count("/r/acct/logout") == 1; }));
}

// ---- the Options page's server ----

TEST(Server, TypedAddressesBecomeTheRelayAndCoordinationURLs) {
  struct row {
    const char* typed;
    const char* relay;    // nullptr: refused
    const char* control;
    bool plainHTTP = false;  // refused as http:// to a host that is not this PC
  };
  const row rows[] = {
      {"", "", ""},
      {"  yarvo.example.com  ", "wss://yarvo.example.com/r", "https://yarvo.example.com/r"},
      {"https://Yarvo.Example.com/", "wss://yarvo.example.com/r", "https://yarvo.example.com/r"},
      {"https://yarvo.example.com:8443/r/", "wss://yarvo.example.com:8443/r", "https://yarvo.example.com:8443/r"},
      {"https://example.com/yarvo/r", "wss://example.com/yarvo/r", "https://example.com/yarvo/r"},
      {"wss://yarvo.example.com/r", "wss://yarvo.example.com/r", "https://yarvo.example.com/r"},
      {"http://127.0.0.1:7480", "ws://127.0.0.1:7480/r", "http://127.0.0.1:7480/r"},
      {"http://localhost:7480", "ws://localhost:7480/r", "http://localhost:7480/r"},
      {"http://[::1]:7480", "ws://[::1]:7480/r", "http://[::1]:7480/r"},
      {"ws://127.1.2.3:7480/r", "ws://127.1.2.3:7480/r", "http://127.1.2.3:7480/r"},
      {"http://192.168.1.5:7480", nullptr, nullptr, true},
      {"http://yarvo.example.com", nullptr, nullptr, true},
      {"http://127.0.0.1.example.com", nullptr, nullptr, true},
      {"http://[::ffff:10.0.0.1]:7480", nullptr, nullptr, true},
      {"ftp://yarvo.example.com", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https://user@yarvo.example.com", nullptr, nullptr},
      {"https://yarvo.example.com/r?x=1", nullptr, nullptr},
      {"https://yarvo example.com", nullptr, nullptr},
      {"https://yarvo.example.com:0", nullptr, nullptr},
      {"https://yarvo.example.com:65536", nullptr, nullptr},
      {"https://yarvo.example.com:x", nullptr, nullptr},
      {"https://[::1", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    auto u = serverFromAddress(r.typed);
    if (!r.relay) {
      EXPECT_TRUE(u.err) << r.typed;
      EXPECT_EQ(u.err.message().find("https://") != std::string::npos && u.err.message().find("unprotected") != std::string::npos,
                r.plainHTTP)
          << r.typed << ": " << u.err.message();
      continue;
    }
    ASSERT_FALSE(u.err) << r.typed << ": " << u.err.message();
    EXPECT_EQ(u.value.relay, r.relay) << r.typed;
    EXPECT_EQ(u.value.control, r.control) << r.typed;
  }
  EXPECT_EQ(serverAddress(""), "");
  EXPECT_EQ(serverAddress("wss://yarvo.example.com/r"), "https://yarvo.example.com");
  EXPECT_EQ(serverAddress("ws://127.0.0.1:7480/r"), "http://127.0.0.1:7480");
  EXPECT_EQ(serverAddress("wss://example.com/yarvo/r"), "https://example.com/yarvo/r");
  EXPECT_EQ(defaultServerAddress(), "https://relay.yarvo.net");
}

// The button's words from /r/acct/info: "Sign in" unless the server has no
// accounts of its own and names exactly one other way.
TEST(Server, SignInWordsFollowTheServersInfo) {
  struct row {
    int status;
    const char* body;
    const char* name;
  };
  const row rows[] = {
      {404, R"({"error":"There is nothing at this address."})", ""},
      {200, R"({"callback_value":true})", ""},
      {200, R"({"callback_value":true,"local":true,"oidc":[{"name":"Google"}]})", ""},
      {200, R"({"callback_value":true,"local":false,"oidc":[{"name":"Google"}]})", "Google"},
      {200, R"({"callback_value":true,"local":false,"oidc":[{"name":"Example ID"}]})", "Example ID"},
      {200, R"({"callback_value":true,"oidc":[{"name":"Example ID"}]})", "Example ID"},
      {200, R"({"callback_value":true,"local":false,"oidc":[{"name":"A"},{"name":"B"}]})", ""},
      {200, R"({"callback_value":true,"local":false,"oidc":[]})", ""},
      {200, R"({"callback_value":true,"local":false,"oidc":[{"name":7}]})", ""},
  };
  rig r;
  for (const auto& w : rows) {
    r.server.info({w.status, w.body});
    r.io.run(r.acct->refreshServerInfo());
    EXPECT_EQ(r.acct->signInName(), w.name) << w.body;
    EXPECT_EQ(r.acct->serverState()["signin_with"], w.name) << w.body;
  }
  // A sign-in asks again and follows the answer.
  r.server.info({200, R"({"callback_value":true,"local":false,"oidc":[{"name":"Google"}]})"});
  ASSERT_FALSE(r.signIn());
  EXPECT_EQ(r.acct->signInName(), "Google");
  r.acct->CancelSignIn();
  // No answer at all says nothing about the server: the words stay.
  rig gone;
  gone.acct = account::make(*gone.app, gone.io.ex(), [&] {
    acctOptions o = gone.acct->options();
    o.base = "http://127.0.0.1:9/r/acct";
    o.t.call = std::chrono::milliseconds(500);
    return o;
  }());
  gone.acct->noteSignInWays(nlohmann::json::parse(R"({"local":false,"oidc":[{"name":"Google"}]})"));
  gone.io.run(gone.acct->refreshServerInfo());
  EXPECT_EQ(gone.acct->signInName(), "Google");
}

// The relay URL of a stand-in server's account base ("http://ADDR/r/acct").
std::string relayOf(const fakeAcctServer& s) {
  std::string b = s.base;
  return "ws://" + b.substr(7, b.size() - 7 - 5);
}
std::string addressOf(const fakeAcctServer& s) { return s.base.substr(0, s.base.size() - 7); }

// Another server, chosen while signed in and online on the first: nothing
// is saved unless a Yarvo server answers there; then the old server gets
// its token back, the node goes, phone mode re-links, and the next sign-in
// and network key are the new server's, without a restart.
TEST(Server, ChangingItSignsOutAndTheNetworkFollowsTheNewServer) {
  rig r;
  fakeAcctServer other(r.io.ex());
  std::atomic<int> relinks{0};
  r.acct = account::make(*r.app, r.io.ex(), [&] {
    acctOptions o = r.acct->options();
    o.base = "";  // the settings' server
    o.relink = [&] { ++relinks; };
    return o;
  }());
  {
    std::lock_guard lk(r.app->mu);
    r.app->cfg.RelayURL = relayOf(r.server);
  }
  auto keys = [](const char* key) {
    return [key](const seenCall& c) {
      if (c.target == "/r/acct/google/finish") return finishOK(c);
      return cannedAnswer{200, nlohmann::json{{"auth_key", key}, {"email", "ann@example.com"}, {"name", "Ann"}}.dump()};
    };
  };
  r.server.answer(keys("nk-first"));
  other.answer(keys("nk-other"));
  other.info({200, R"({"callback_value":true,"local":false,"oidc":[{"name":"Example ID"}]})"});
  signedIn(r);
  startGoOnline(r.acct);
  ASSERT_TRUE(eventually([&] { return r.net->Status().ok; }));
  ASSERT_EQ(r.nodes->made().size(), 1u);
  EXPECT_EQ(r.nodes->made()[0].controlURL, addressOf(r.server) + "/r");
  std::string before = r.configFile();

  // Refused: nothing saved, still signed in and online.
  asio::io_context local;
  tcp::acceptor closed(local, {asio::ip::make_address("127.0.0.1"), 0});
  std::string closedAddr = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto err = r.io.run(r.acct->SetServer(closedAddr));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("could not reach " + closedAddr), std::string::npos) << err.message();
  err = r.io.run(r.acct->SetServer("http://192.0.2.1:7480"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("unprotected"), std::string::npos) << err.message();
  fakeAcctServer notYarvo(r.io.ex());  // 404 for /info, and nothing readable for /health
  err = r.io.run(r.acct->SetServer(addressOf(notYarvo)));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not as a Yarvo server does"), std::string::npos) << err.message();
  EXPECT_EQ(r.configFile(), before);
  EXPECT_TRUE(r.state()["in"]);
  EXPECT_TRUE(r.net->Status().ok);
  EXPECT_EQ(relinks, 0);

  ASSERT_FALSE(r.io.run(r.acct->SetServer(addressOf(other))));
  auto cfg = nlohmann::json::parse(r.configFile());
  EXPECT_EQ(cfg["relay_url"], relayOf(other));
  EXPECT_EQ(cfg["control_url"], addressOf(other) + "/r");
  EXPECT_FALSE(cfg.contains("acct_tok"));
  EXPECT_FALSE(r.state()["in"]);
  EXPECT_EQ(r.net->Status().text, kSignedOutText);
  EXPECT_EQ(relinks, 1);
  EXPECT_EQ(r.acct->serverState()["address"], addressOf(other));
  EXPECT_EQ(r.acct->signInName(), "Example ID") << "the new server's words";
  EXPECT_TRUE(eventually([&] { return r.nodes->made()[0].closed; }));
  EXPECT_TRUE(eventually([&] {
    for (auto& c : r.server.calls())
      if (c.target == "/r/acct/logout" && c.auth == "Bearer " + kTok) return true;
    return false;
  })) << "the old server's token is given back there";
  // The same address again changes nothing.
  ASSERT_FALSE(r.io.run(r.acct->SetServer(addressOf(other) + "/")));
  EXPECT_EQ(relinks, 1);

  // The next sign-in and key are the new server's.
  ASSERT_FALSE(r.signIn());
  EXPECT_EQ(r.opened.rfind(other.base + "/google/start?port=", 0), 0u) << r.opened;
  std::string addr = r.cbAddr();
  EXPECT_EQ(httpGet(addr, "/cb?code=" + kCode, addr).status, 403) << "the new server hands back a callback value";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.opened, m, std::regex("cb=([0-9a-f]+)")));
  EXPECT_EQ(httpGet(addr, "/cb?code=" + kCode + "&s=" + m[1].str(), addr).status, 200);
  ASSERT_TRUE(eventually([&] { return r.net->Status().ok; }));
  auto made = r.nodes->made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].authKey, "nk-other");
  EXPECT_EQ(made[1].controlURL, addressOf(other) + "/r");
  EXPECT_EQ(other.count("/r/acct/google/finish"), 1u);
  EXPECT_EQ(r.server.count("/r/acct/google/finish"), 0u);

  // Back to the built-in server: no check, the settings lose both URLs.
  ASSERT_FALSE(r.io.run(r.acct->SetServer("")));
  cfg = nlohmann::json::parse(r.configFile());
  EXPECT_FALSE(cfg.contains("relay_url"));
  EXPECT_FALSE(cfg.contains("control_url"));
  EXPECT_EQ(r.acct->base(), "https://relay.yarvo.net/r/acct");
  EXPECT_EQ(relinks, 3) << "signing in re-linked too";

  // With YARVO_RELAY the page cannot change it.
  ::setenv("YARVO_RELAY", "ws://127.0.0.1:9/r", 1);
  err = r.io.run(r.acct->SetServer(addressOf(other)));
  auto st = r.acct->serverState();
  ::unsetenv("YARVO_RELAY");
  EXPECT_EQ(err.message(), kServerFromEnv);
  EXPECT_EQ(st["env"], "http://127.0.0.1:9");
  EXPECT_FALSE(nlohmann::json::parse(r.configFile()).contains("relay_url"));
}

// A sign-in whose finish comes back after the settings moved to another
// server keeps nothing: that server's token is not this one's.
TEST(Server, ASignInFinishedAfterTheServerChangedKeepsNothing) {
  rig r;
  r.acct = account::make(*r.app, r.io.ex(), [&] {
    acctOptions o = r.acct->options();
    o.base = "";
    return o;
  }());
  {
    std::lock_guard lk(r.app->mu);
    r.app->cfg.RelayURL = relayOf(r.server);
  }
  r.server.answer(finishOK);
  ASSERT_FALSE(r.signIn());
  {
    std::lock_guard lk(r.app->mu);
    r.app->cfg.RelayURL = "wss://elsewhere.example/r";
  }
  std::string addr = r.cbAddr();
  auto page = httpGet(addr, "/cb?code=" + kCode, addr);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Sign-in did not work"), std::string::npos);
  EXPECT_NE(page.body.find("The Yarvo server was changed during this sign-in."), std::string::npos);
  EXPECT_FALSE(r.state()["in"]);
  EXPECT_EQ(r.configFile().find("acct_tok"), std::string::npos);
}

class testNode : public overlayNode {
 public:
  awaitable<Result<StreamPtr>> Dial(std::string, Clock::time_point, Signal*) override {
    co_return Result<StreamPtr>{nullptr, Error::of("dialled the node")};
  }
  Result<ListenerPtr> Listen() override { return {nullptr, Error::none()}; }
  std::string Path(const std::string&) override { return "direct"; }
  NetStatus Status() override { return {true, "Online"}; }
  bool stopped() override { return closed; }
  void close() override { closed = true; }
  bool closed = false;
};

TEST(AcctNet, ForwardsToTheNodeOfTheCurrentGeneration) {
  IoFixture io;
  auto n = newAcctNet();
  auto dial = [&] { return io.run(n->Dial("123456789", Clock::now() + std::chrono::seconds(1), nullptr)).err.message(); };
  EXPECT_EQ(dial(), kDialSignedOut);
  EXPECT_EQ(n->Path("1"), "");
  EXPECT_EQ(n->Status().text, kSignedOutText);
  EXPECT_EQ(n->Listen().err.message(), "not signed in");

  auto g = n->begin();
  ASSERT_TRUE(g);
  auto node = std::make_shared<testNode>();
  ASSERT_TRUE(n->install(*g, node));
  EXPECT_FALSE(n->begin()) << "a second bring-up while a node runs";
  EXPECT_EQ(dial(), "dialled the node");
  EXPECT_EQ(n->Path("1"), "direct");
  EXPECT_TRUE(n->Status().ok);
  EXPECT_EQ(n->Listen().err.message(), "not signed in");

  n->detach();
  EXPECT_TRUE(node->closed);
  EXPECT_EQ(n->Status().text, kSignedOutText);

  // A bring-up overtaken by a detach: its node is closed, not installed.
  auto old = n->begin();
  n->detach();
  auto late = std::make_shared<testNode>();
  EXPECT_FALSE(n->install(*old, late));
  EXPECT_TRUE(late->closed);
  EXPECT_EQ(dial(), kDialSignedOut);
}

}  // namespace
}  // namespace yarvo::test
