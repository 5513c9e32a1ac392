// The server's own sign-in form over real HTTP: the server's front and
// router on loopback, SQLite in a temporary folder, the form posted the
// way a browser posts it. Addresses come through X-Forwarded-For from a
// trusted loopback front, so one test is many networks.
#include <regex>

#include "server/acct.h"
#include "server/local_totp.h"
#include "server/recovery.h"
#include "server/totp.h"
#include "server/router.h"
#include "stub_provider.h"

namespace yarvo::test {
namespace {

const std::string kVerifier = std::string(32, 'b') + std::string(32, '9');
const std::string kWrong = "The user name or the password is not right. Check both and try again.";

class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir("local-acct");
    auto s = srv::openStore("sqlite:" + dir + "/acct.db");
    ASSERT_FALSE(s.err) << s.err.message();
    store = std::move(s.value);
    ASSERT_TRUE(srv::addLocalUser(*store, "ann", srv::hashPassword("ann's password", fast).value, 1).value);
  }
  void boot(std::function<void(srv::acctConfig&)> tweak = {}) {
    auto sf = srv::front::listen(pool, "127.0.0.1:0", {});
    ASSERT_FALSE(sf.err);
    server = sf.value;
    srv::acctConfig c;
    c.publicURL = "http://" + server->address();
    c.local = true;
    c.argon = fast;
    c.trusted = {srv::parseCIDR("127.0.0.1/32").value};
    c.limits.signin = 100;
    c.now = [this] { return clock.load(); };
    c.key = key;
    if (tweak) tweak(c);
    acct = std::make_shared<srv::acctService>(c, store);
    server->serve(srv::newRouter(acct));
    origin = c.publicURL;
    base = "http://" + server->address() + "/r/acct";
  }
  void TearDown() override {
    if (server) server->stop();
    if (prov) prov->stop();
    pool.stop();
    pool.wait();
    std::filesystem::remove_all(dir);
  }

  // What one browser keeps: the sign-in's cookie and the form's CSRF value.
  struct tab {
    std::string cookie, csrf;
  };
  // The program's start and the redirect to the form.
  tab start(const std::string& cb = std::string(32, '5')) {
    auto r = call(io, "GET",
                  base + "/google/start?port=5123&ch=" + srv::sha256Hex(kVerifier) + "&device=Ann%27s+PC&cb=" + cb);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("Location"), "/r/acct/signin");
    std::smatch m;
    std::string sc = r.header("Set-Cookie");
    EXPECT_TRUE(std::regex_search(sc, m, std::regex("^yarvo-signin=([0-9a-f]{64}); Path=/; Max-Age=600; HttpOnly; "
                                                    "SameSite=Lax$")))
        << sc;
    tab t{m.size() > 1 ? m[1].str() : "", ""};
    auto page = call(io, "GET", base + "/signin", {{"Cookie", "other=1; yarvo-signin=" + t.cookie}});
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("Sign in to use \u201cAnn&#39;s PC\u201d"), std::string::npos) << page.body;
    if (std::regex_search(page.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) t.csrf = m[1];
    EXPECT_FALSE(t.csrf.empty()) << page.body;
    return t;
  }
  fetchReply post(const tab& t, const std::string& form, const std::string& from = "192.0.2.1",
                  const std::string& path = "/signin", std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("Cookie", "yarvo-signin=" + t.cookie);
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    h.emplace_back("X-Forwarded-For", from);
    return call(io, "POST", base + path, std::move(h), "csrf=" + t.csrf + "&" + form);
  }
  fetchReply login(const tab& t, const std::string& name, const std::string& password,
                   const std::string& from = "192.0.2.1") {
    return post(t, "name=" + srv::urlEncode(name) + "&password=" + srv::urlEncode(password), from);
  }
  static bool says(const fetchReply& r, const std::string& sentence) {
    return r.body.find(srv::htmlEscape(sentence)) != std::string::npos;
  }

  std::string dir;
  IoFixture io;
  ioPool pool{2};
  srv::argonParams fast{8, 1, 1};
  std::shared_ptr<srv::front> server, prov;
  std::shared_ptr<srv::Store> store;
  std::shared_ptr<srv::acctService> acct;
  std::atomic<std::int64_t> clock{srv::wallMillis()};
  std::shared_ptr<const srv::sealKey> key =
      std::make_shared<const srv::sealKey>(srv::sealKey::fromBytes(std::string(32, '\x05')));
  std::string origin, base;
};

// The program's flow end to end through the form: a wrong password and an
// unknown name get the same sentence and keep the sign-in alive; the right
// one (any letter case of the name) goes to the program's callback with
// its value, and finish and keys work as after an OpenID sign-in.
TEST_F(Local, SignInThroughTheForm) {
  boot();
  auto t = start();
  for (auto [name, pw] : {std::pair{"ann", "not ann's password"}, std::pair{"nobody", "ann's password"}}) {
    auto r = login(t, name, pw);
    EXPECT_EQ(r.status, 401) << name;
    EXPECT_TRUE(says(r, kWrong)) << r.body;
    EXPECT_NE(r.body.find("value=\"" + std::string(name) + "\""), std::string::npos) << "the name is kept";
  }
  auto ok = login(t, "Ann", "ann's password");
  ASSERT_EQ(ok.status, 302) << ok.body;
  auto loc = ok.header("Location");
  auto q = queryOf(loc);
  EXPECT_EQ(loc, "http://127.0.0.1:5123/cb?code=" + q["code"] + "&s=" + std::string(32, '5'));
  EXPECT_EQ(ok.header("Set-Cookie").rfind("yarvo-signin=; Path=/; Max-Age=0", 0), 0u) << "the cookie is cleared";
  EXPECT_EQ(login(t, "ann", "ann's password").status, 400) << "the sign-in is used up";

  auto fin = call(io, "POST", base + "/google/finish", {{"Content-Type", "application/json"}},
                  json{{"code", q["code"]}, {"verifier", kVerifier}}.dump());
  ASSERT_EQ(fin.status, 200) << fin.body;
  auto j = json::parse(fin.body);
  EXPECT_EQ(j["name"], "ann");
  EXPECT_EQ(j["email"], "ann") << "what the program shows as who is signed in";
  auto keys = call(io, "GET", base + "/keys", {{"Authorization", "Bearer " + j["token"].get<std::string>()}});
  ASSERT_EQ(keys.status, 200) << keys.body;
  EXPECT_TRUE(srv::isLowerHex(json::parse(keys.body)["auth_key"].get<std::string>(), 64));
}

// A post that is not this sign-in's own form changes nothing.
TEST_F(Local, FormRefusals) {
  boot();
  auto t = start();
  struct row {
    std::string what;
    tab with;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::vector<row> rows = {
      {"no cookie", tab{"", t.csrf}, {}, 400},
      {"another sign-in's cookie", tab{std::string(64, 'a'), t.csrf}, {}, 400},
      {"no CSRF value", tab{t.cookie, ""}, {}, 403},
      {"another sign-in's CSRF value", tab{t.cookie, srv::sha256Hex("x")}, {}, 403},
      {"another site's page", t, {{"Origin", "https://evil.example"}}, 403},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = post(r.with, "name=ann&password=" + srv::urlEncode("ann's password"), "192.0.2.1", "/signin", r.headers);
    EXPECT_EQ(got.status, r.status) << got.body;
    EXPECT_NE(got.body.find("#ff8a8a"), std::string::npos) << "the failure page";
  }
  EXPECT_EQ(call(io, "GET", base + "/signin").status, 400);
  EXPECT_EQ(post(t, "name=ann&password=").status, 400);
  auto same = post(t, "name=ann&password=" + srv::urlEncode("ann's password"), "192.0.2.1", "/signin",
                   {{"Origin", origin}});
  EXPECT_EQ(same.status, 302) << "our own origin is fine: " << same.body;
}

// Wrong passwords lock out one network from one name; the real user on
// another network still signs in, and the lock ends with its time.
TEST_F(Local, LockOutPerAddressGroup) {
  boot();
  auto t = start();
  auto before = srv::limitHits::global().count("acct-lockout");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(t, "ann", "guess " + std::to_string(i), "198.51.100.7").status, 401);
  auto locked = login(t, "ann", "ann's password", "198.51.100.7");
  EXPECT_EQ(locked.status, 429);
  EXPECT_TRUE(says(locked, "Too many wrong passwords for this user from your network. Wait 15 minutes and try again."))
      << locked.body;
  EXPECT_EQ(srv::limitHits::global().count("acct-lockout"), before + 1);
  // IPv6: the whole /64 is one network, another /64 is not.
  for (int i = 0; i < 5; ++i) login(t, "ann", "guess", "2001:db8:1:2::" + std::to_string(i + 1));
  EXPECT_EQ(login(t, "ann", "ann's password", "2001:db8:1:2::99").status, 429);
  EXPECT_EQ(login(t, "ann", "ann's password", "198.51.100.8").status, 302) << "the real user elsewhere";

  clock += 15 * 60 * 1000;
  auto t2 = start();
  EXPECT_EQ(login(t2, "ann", "ann's password", "198.51.100.7").status, 302) << "the lock is over";
}

// A flood of posts from one network is cut off before it costs a hash,
// and no more hashes run at once than the gate lets in.
TEST_F(Local, RateLimitAndHashGate) {
  boot([](srv::acctConfig& c) { c.limits.signin = 3; });
  auto t = start();
  auto before = srv::limitHits::global().count("acct-signin");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(t, "bob", "wrong one", "203.0.113.5").status, 401);
  auto r = login(t, "ann", "ann's password", "203.0.113.5");
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(says(r, "Too many sign-in tries from your network. Wait a minute and try again.")) << r.body;
  EXPECT_EQ(srv::limitHits::global().count("acct-signin"), before + 1);
  EXPECT_EQ(login(t, "ann", "ann's password", "203.0.113.6").status, 302) << "another network";

  srv::hashGate g(2);
  auto a = g.enter(), b = g.enter();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(g.enter());
  { auto done = std::move(a); }
  EXPECT_TRUE(g.enter()) << "a finished hash makes room";
}

TEST_F(Local, HashGateFullIs503) {
  boot([](srv::acctConfig& c) { c.limits.hashAtOnce = 0; });
  auto t = start();
  auto before = srv::limitHits::global().count("acct-hash-busy");
  auto r = login(t, "ann", "ann's password");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(says(r, "The Yarvo server is busy signing others in. Wait a moment and try again.")) << r.body;
  EXPECT_EQ(srv::limitHits::global().count("acct-hash-busy"), before + 1);
}

// Guesses at one name from many networks slow that name down, doubling to
// a ceiling, without locking any network out that has not guessed.
TEST(LoginGuard, SlowsTheNameNotOthers) {
  srv::guardRules r;
  r.groupFails = 3;
  r.accountFree = 4;
  r.slowStep = std::chrono::milliseconds(100);
  r.slowMost = std::chrono::milliseconds(400);
  srv::loginGuard g(r);
  std::vector<int> delays;
  for (int i = 0; i < 8; ++i) {
    g.failed("ann", "10.0.0." + std::to_string(i), 1000);
    delays.push_back(static_cast<int>(g.delay("ann", 1000).count()));
  }
  EXPECT_EQ(delays, (std::vector<int>{0, 0, 0, 0, 100, 200, 400, 400}));
  EXPECT_EQ(g.delay("bob", 1000).count(), 0);
  EXPECT_EQ(g.lockedFor("ann", "10.0.0.1", 1000), 0) << "one guess locks nobody out";
  g.failed("ann", "10.0.0.1", 1000);
  g.failed("ann", "10.0.0.1", 1000);
  EXPECT_EQ(g.lockedFor("ann", "10.0.0.1", 1000), r.lockFor.count());
  EXPECT_EQ(g.lockedFor("bob", "10.0.0.1", 1000), 0) << "only that name";
  g.succeeded("ann", "10.0.0.2");
  EXPECT_EQ(g.delay("ann", 1000).count(), 400) << "a success elsewhere does not forgive the guesses";
  EXPECT_EQ(g.delay("ann", 1000 + r.window.count()).count(), 0) << "the window ends";
}

// info names the ways in; with both, the form carries the provider's
// button, and that button goes on with the same pending sign-in to the
// provider, whose callback ends it at the program as always.
TEST_F(Local, InfoAndTheProviderButton) {
  struct way {
    bool local, oidc;
    std::string info;
  };
  auto stub = std::make_shared<stubProvider>();
  auto pf = srv::front::listen(pool, "127.0.0.1:0", {});
  ASSERT_FALSE(pf.err);
  prov = pf.value;
  stub->issuer = "http://" + prov->address();
  signer key{"RS256", "k1"};
  stub->jwks = {{"keys", {key.jwk()}}};
  prov->serve([p = stub](const srv::httpRequest& r, std::string) { return stubRoute(p, r); });
  for (const auto& w : std::vector<way>{
           {true, false, R"({"callback_value":true,"local":true,"oidc":[]})"},
           {true, true, R"({"callback_value":true,"local":true,"oidc":[{"name":"Stub"}]})"},
           {false, true, R"({"callback_value":true,"local":false,"oidc":[{"name":"Stub"}]})"},
           {false, false, R"({"callback_value":true,"local":false,"oidc":[]})"},
       }) {
    SCOPED_TRACE(w.info);
    if (server) server->stop();
    boot([&](srv::acctConfig& c) {
      c.local = w.local;
      if (w.oidc) c.oidc = {stub->issuer, "yarvo-server", "s"};
      c.oidcName = "Stub";
    });
    auto info = call(io, "GET", base + "/info");
    EXPECT_EQ(info.body, w.info);
    if (!w.local && !w.oidc) {
      auto r = call(io, "GET", base + "/google/start?port=5123&ch=" + std::string(64, 'c') + "&device=PC");
      EXPECT_EQ(r.status, 503);
      EXPECT_TRUE(says(r, "This Yarvo server has no way to sign in set up yet. Ask the person who runs it.")) << r.body;
    }
  }

  server->stop();
  boot([&](srv::acctConfig& c) {
    c.oidc = {stub->issuer, "yarvo-server", "s"};
    c.oidcName = "Stub";
  });
  auto t = start();
  auto page = call(io, "GET", base + "/signin", {{"Cookie", "yarvo-signin=" + t.cookie}});
  EXPECT_NE(page.body.find("Sign in with Stub</button>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  auto go = post(t, "", "192.0.2.1", "/signin/oidc");
  ASSERT_EQ(go.status, 302) << go.body;
  auto q = queryOf(go.header("Location"));
  EXPECT_EQ(go.header("Location").rfind(stub->issuer + "/auth?", 0), 0u);
  EXPECT_EQ(q["state"], t.cookie);
  std::int64_t now = srv::wallMillis() / 1000;
  {
    std::lock_guard lk(stub->mu);
    stub->idToken = key.sign({{"iss", stub->issuer}, {"aud", "yarvo-server"}, {"sub", "user-7"}, {"exp", now + 300},
                              {"iat", now}, {"nonce", q["nonce"]}, {"email", "ann@example.com"},
                              {"email_verified", true}, {"name", "Ann"}});
  }
  auto cb = call(io, "GET", base + "/google/callback?state=" + q["state"] + "&code=pc1");
  ASSERT_EQ(cb.status, 302) << cb.body;
  EXPECT_EQ(cb.header("Location").rfind("http://127.0.0.1:5123/cb?code=", 0), 0u);
  EXPECT_EQ(login(t, "ann", "ann's password").status, 400) << "the provider's callback used the sign-in up";
}

// With one-time codes on, the right password leads to the code's form
// under the same cookie; only a right, unused code (or recovery code)
// ends at the program, and wrong codes lock out like wrong passwords.
TEST_F(Local, SecondStep) {
  boot();
  auto id = srv::findLocalUser(*store, "ann").value->account;
  const std::string seed = srv::totpSeed(), sealed = srv::sealTotpSeed(*key, id, seed);
  auto rc = srv::newRecoveryCodes(*key, id);
  ASSERT_FALSE(srv::setTotpPending(*store, id, sealed));
  ASSERT_TRUE(srv::enableTotp(*store, id, sealed, 1, rc.hashes).value);
  auto codeAt = [&](int ahead = 0) { return srv::totpCode(seed, srv::totpStep(clock.load() / 1000) + ahead); };
  const std::string wrongCode = "That code is not right or was used already. Enter the newest code from your app.";

  auto t = start();
  EXPECT_EQ(post(t, "code=" + codeAt(), "192.0.2.1", "/signin/code").status, 400) << "no password yet";
  auto step = login(t, "ann", "ann's password");
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_NE(step.body.find("action=\"/r/acct/signin/code\""), std::string::npos) << step.body;
  EXPECT_EQ(step.header("Set-Cookie"), "") << "nothing in the browser says the password was right";
  EXPECT_EQ(post(tab{t.cookie, srv::sha256Hex("x")}, "code=" + codeAt(), "192.0.2.1", "/signin/code").status, 403);
  auto wrong = post(t, "code=000000", "192.0.2.1", "/signin/code");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(says(wrong, wrongCode)) << wrong.body;
  auto ok = post(t, "code=" + codeAt(), "192.0.2.1", "/signin/code");
  ASSERT_EQ(ok.status, 302) << ok.body;
  auto q = queryOf(ok.header("Location"));
  auto fin = call(io, "POST", base + "/google/finish", {{"Content-Type", "application/json"}},
                  json{{"code", q["code"]}, {"verifier", kVerifier}}.dump());
  EXPECT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(post(t, "code=" + codeAt(1), "192.0.2.1", "/signin/code").status, 400) << "the sign-in is used up";

  struct row {
    std::string what, code;
    int status;
  };
  for (const auto& r : std::vector<row>{{"the same code again", codeAt(), 401},
                                        {"a recovery code", rc.codes[4], 302},
                                        {"that recovery code again", rc.codes[4], 401},
                                        {"the next step's code", codeAt(1), 302}}) {
    SCOPED_TRACE(r.what);
    auto t2 = start();
    ASSERT_EQ(login(t2, "ann", "ann's password").status, 200);
    EXPECT_EQ(post(t2, "code=" + srv::urlEncode(r.code), "192.0.2.1", "/signin/code").status, r.status);
  }

  // Wrong codes and wrong passwords share one count per network: a known
  // password does not buy more guesses at the code.
  auto t3 = start();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(login(t3, "ann", "ann's password", "198.51.100.9").status, 200) << i;
    EXPECT_EQ(post(t3, "code=00000" + std::to_string(i), "198.51.100.9", "/signin/code").status, 401);
  }
  EXPECT_EQ(login(t3, "ann", "ann's password", "198.51.100.9").status, 429);
  EXPECT_EQ(post(t3, "code=" + codeAt(1), "198.51.100.9", "/signin/code").status, 429);
  EXPECT_EQ(login(t3, "ann", "ann's password", "198.51.100.10").status, 200) << "another network";

  // The half-done sign-in runs out.
  auto t4 = start();
  ASSERT_EQ(login(t4, "ann", "ann's password").status, 200);
  clock += 5 * 60 * 1000;
  EXPECT_EQ(post(t4, "code=" + codeAt(), "192.0.2.1", "/signin/code").status, 400);
}

// The account page: its own sign-in (and its code step), a session
// cookie of its own, CSRF on every post, one-time codes turned on from the
// page with the key read off it, new recovery codes, a password change,
// and signing out everywhere.
TEST_F(Local, AccountPage) {
  boot();
  std::string page = base + "/account";
  struct browser {
    std::string cookie, csrf;
  };
  browser b;
  auto keep = [&](const fetchReply& r) {
    std::smatch m;
    std::string sc = r.header("Set-Cookie");
    if (std::regex_search(sc, m, std::regex("^yarvo-account=([0-9a-f]*);"))) b.cookie = m[1];
    if (std::regex_search(r.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) b.csrf = m[1];
  };
  auto get = [&] {
    auto r = call(io, "GET", page, {{"Cookie", "yarvo-account=" + b.cookie}});
    keep(r);
    return r;
  };
  auto send = [&](const std::string& path, const std::string& form, const std::string& csrf = "") {
    auto r = call(io, "POST", page + path,
                  {{"Cookie", "yarvo-account=" + b.cookie}, {"Content-Type", "application/x-www-form-urlencoded"},
                   {"X-Forwarded-For", "192.0.2.1"}},
                  "csrf=" + (csrf.empty() ? b.csrf : csrf) + "&" + form);
    keep(r);
    return r;
  };
  auto first = get();
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(std::regex_match(first.header("Set-Cookie"),
                               std::regex("yarvo-account=[0-9a-f]{64}; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict")))
      << first.header("Set-Cookie");
  EXPECT_NE(first.body.find("Your Yarvo account"), std::string::npos);
  std::string before = b.cookie;
  EXPECT_EQ(send("/signin", "name=ann&password=x", srv::sha256Hex("x")).status, 403) << "no CSRF value";
  b.cookie = before;
  get();
  auto in = send("/signin", "name=Ann&password=" + srv::urlEncode("ann's password"));
  ASSERT_EQ(in.status, 303) << in.body;
  EXPECT_NE(b.cookie, before) << "a new value once signed in";
  auto home = get();
  EXPECT_NE(home.body.find("Signed in as <b>ann</b>"), std::string::npos) << home.body;
  EXPECT_EQ(home.header("Content-Security-Policy").find("img-src"), std::string::npos);

  // One-time codes on: the key read off the page, a first code confirms.
  auto setup = send("/totp/start", "");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_NE(setup.header("Content-Security-Policy").find("img-src data:"), std::string::npos);
  EXPECT_NE(setup.body.find("src=\"data:image/png;base64,"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(setup.body, m, std::regex("id=\"secret\">([A-Z2-7 ]+)<")));
  std::string secret = std::regex_replace(m[1].str(), std::regex(" "), "");
  auto seed = srv::base32Decode(secret);
  ASSERT_TRUE(seed);
  auto now = srv::totpStep(clock.load() / 1000);
  EXPECT_EQ(send("/totp/confirm", "code=123").status, 401);
  auto codes = send("/totp/confirm", "code=" + srv::totpCode(*seed, now));
  ASSERT_EQ(codes.status, 200) << codes.body;
  std::vector<std::string> rcs;
  const std::regex li("<li>([0-9a-z-]{19})</li>");
  for (std::sregex_iterator it(codes.body.begin(), codes.body.end(), li), end;
       it != end; ++it)
    rcs.push_back((*it)[1]);
  EXPECT_EQ(rcs.size(), 10u);
  EXPECT_NE(get().body.find("On. 10 of 10 recovery codes left."), std::string::npos);

  // The program's sign-in now asks for a code.
  auto t = start();
  EXPECT_EQ(login(t, "ann", "ann's password").status, 200);
  auto ok = post(t, "code=" + rcs[0], "192.0.2.1", "/signin/code");
  ASSERT_EQ(ok.status, 302) << ok.body;
  auto fin = call(io, "POST", base + "/google/finish", {{"Content-Type", "application/json"}},
                  json{{"code", queryOf(ok.header("Location"))["code"]}, {"verifier", kVerifier}}.dump());
  ASSERT_EQ(fin.status, 200);
  std::string token = json::parse(fin.body)["token"];
  EXPECT_NE(get().body.find("On. 9 of 10 recovery codes left."), std::string::npos);
  auto fresh = send("/recovery", "");
  EXPECT_NE(fresh.body.find("the old ones no longer work"), std::string::npos);

  // The page's own sign-in asks for the code too.
  std::string session = b.cookie;
  b.cookie = "";
  get();
  ASSERT_EQ(send("/signin", "name=ann&password=" + srv::urlEncode("ann's password")).status, 200);
  EXPECT_EQ(send("/code", "code=000000").status, 401);
  EXPECT_EQ(send("/code", "code=" + srv::totpCode(*seed, now + 1)).status, 303);
  b.cookie = session;
  get();

  // A password change needs the old one and the new one twice.
  EXPECT_EQ(send("/password", "old=nope&new=" + srv::urlEncode("a new password") + "&new2=" +
                                  srv::urlEncode("a new password"))
                .status,
            401);
  EXPECT_EQ(send("/password", "old=" + srv::urlEncode("ann's password") + "&new=" + srv::urlEncode("a new password") +
                                  "&new2=" + srv::urlEncode("a new passwort"))
                .status,
            400);
  auto changed = send("/password", "old=" + srv::urlEncode("ann's password") + "&new=" +
                                       srv::urlEncode("a new password") + "&new2=" + srv::urlEncode("a new password"));
  EXPECT_EQ(changed.status, 200);
  EXPECT_TRUE(says(changed, "Your password is changed. Signed-in PCs stay signed in.")) << changed.body;
  EXPECT_EQ(login(start(), "ann", "a new password").status, 200);

  // Off needs a code; a wrong one changes nothing.
  EXPECT_EQ(send("/totp/off", "code=000000").status, 401);
  auto off = send("/totp/off", "code=" + srv::totpCode(*seed, now - 1));
  EXPECT_EQ(off.status, 401) << "an older step than one used";
  off = send("/totp/off", "code=" + fresh.body.substr(fresh.body.find("<li>") + 4, 19));
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_NE(off.body.find("One-time codes are off."), std::string::npos);
  EXPECT_EQ(login(start(), "ann", "a new password").status, 302) << "the password alone again";

  // Everywhere: the program's token ends, and so does this page's session.
  auto keysBefore = call(io, "GET", base + "/keys", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(keysBefore.status, 200);
  auto all = send("/everywhere", "");
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(call(io, "GET", base + "/keys", {{"Authorization", "Bearer " + token}}).status, 401);
  EXPECT_NE(get().body.find("name=\"password\""), std::string::npos) << "signed out of the page too";
}

// On https the cookie is pinned to this origin.
TEST_F(Local, HostCookieOnHTTPS) {
  boot([](srv::acctConfig& c) { c.publicURL = "https://yarvo.example"; });
  auto r = call(io, "GET", base + "/google/start?port=5123&ch=" + std::string(64, 'c') + "&device=PC");
  ASSERT_EQ(r.status, 302);
  EXPECT_TRUE(std::regex_match(r.header("Set-Cookie"),
                               std::regex("__Host-yarvo-signin=[0-9a-f]{64}; Path=/; Max-Age=600; HttpOnly; "
                                          "SameSite=Lax; Secure")))
      << r.header("Set-Cookie");
  auto page = call(io, "GET", base + "/account");
  EXPECT_TRUE(std::regex_match(page.header("Set-Cookie"),
                               std::regex("__Host-yarvo-account=[0-9a-f]{64}; Path=/; Max-Age=3600; HttpOnly; "
                                          "SameSite=Strict; Secure")))
      << page.header("Set-Cookie");
}

// What "user del" tells the running instances reads back whole, in
// messages small enough for NOTIFY; anything else on the channel is no
// notice at all.
TEST(AccountEnded, NoticesReadBack) {
  srv::accountEnded e{42, {}};
  for (int i = 0; i < 250; ++i) e.keys.push_back(srv::sha256Hex(std::to_string(i)));
  auto notices = srv::accountEndedNotices(e);
  ASSERT_EQ(notices.size(), 3u);
  std::vector<std::string> back;
  for (const auto& n : notices) {
    EXPECT_LT(n.size(), 8000u);
    auto r = srv::readAccountEnded(n);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->account, 42);
    back.insert(back.end(), r->keys.begin(), r->keys.end());
  }
  EXPECT_EQ(back, e.keys);
  auto none = srv::accountEndedNotices({7, {}});
  ASSERT_EQ(none, std::vector<std::string>{"7"}) << "an account without PCs still ends its rooms";
  EXPECT_TRUE(srv::readAccountEnded("7"));
  for (const std::string& junk : std::vector<std::string>{"", "x", "0", "-3", "7 ", "7 abc", "7  " + e.keys[0], " 7",
                                                         "7 " + e.keys[0] + "0"})
    EXPECT_FALSE(srv::readAccountEnded(junk)) << junk;
}

}  // namespace
}  // namespace yarvo::test
