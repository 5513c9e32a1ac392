// The account service's rules over real HTTP: the server's own front and
// router on loopback, SQLite in a temporary folder, a stand-in provider.
#include <fstream>

#include "log/log.h"
#include "server/acct.h"
#include "server/router.h"
#include "stub_provider.h"

namespace yarvo::test {
namespace {

namespace http = srv::http;
// Shared by the service's configuration, the Basic header check and the search in NothingLeaks, so
// the string searched for is the very one the service was given.
const std::string kSecret = "client-secret-4f2a9";

class Acct : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir("acct");
    // The database is a file inside dir, not in memory, so that NothingLeaks can read its raw
    // bytes.
    auto s = srv::openStore("sqlite:" + dir + "/acct.db");
    ASSERT_FALSE(s.err) << s.err.message();
    store = std::move(s.value);
    // Port 0 lets the system pick a free port. The issuer holds that port, so it can be set only
    // after listening, and boot() and claims() both copy it from the stub.
    auto pf = srv::front::listen(pool, "127.0.0.1:0", {});
    ASSERT_FALSE(pf.err);
    prov = pf.value;
    stub->issuer = "http://" + prov->address();
    // Only this key is published, so a token from any other signer has to fail.
    stub->jwks = {{"keys", {key.jwk()}}};
    // The handler holds its own shared_ptr to the stub, so a request still running does not depend
    // on the fixture's copy.
    prov->serve([p = stub](const srv::httpRequest& r, std::string) { return stubRoute(p, r); });
  }
  // Starts the account service; tweak changes its configuration first.
  void boot(std::function<void(srv::acctConfig&)> tweak = {}) {
    // Listening comes before configuring because publicURL, and with it the redirect URI sent to
    // the provider, must contain the port the system chose.
    auto sf = srv::front::listen(pool, "127.0.0.1:0", {});
    ASSERT_FALSE(sf.err);
    server = sf.value;
    srv::acctConfig c;
    c.publicURL = "http://" + server->address();
    c.oidc = {stub->issuer, "yarvo-server", kSecret};
    // The service asks for the time through the fixture, so a test ages codes and rate windows by
    // adding milliseconds to clock instead of sleeping.
    c.now = [this] { return clock.load(); };
    // Runs after the defaults above and before the service is built from c, so it can override any
    // of them.
    if (tweak) tweak(c);
    acct = std::make_shared<srv::acctService>(c, store);
    server->serve(srv::newRouter(acct));
    base = c.publicURL + "/r/acct";
  }
  // googletest calls this even when an ASSERT in SetUp failed, hence the null checks. The fronts
  // stop first, then the pool is waited for, so no handler is running on it when the folder and
  // the members go.
  void TearDown() override {
    if (server) server->stop();
    if (prov) prov->stop();
    pool.stop();
    pool.wait();
    std::filesystem::remove_all(dir);
  }

  fetchReply get(const std::string& path, std::vector<std::pair<std::string, std::string>> h = {}) {
    return call(io, "GET", base + path, std::move(h));
  }
  fetchReply post(const std::string& path, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("Content-Type", "application/json");
    return call(io, "POST", base + path, std::move(h), body);
  }
  static std::string challengeOf(const std::string& verifier) { return srv::sha256Hex(verifier); }

  // start: returns the provider redirect's query (state, nonce, ...).
  std::map<std::string, std::string> start(const std::string& ch, const std::string& device = "Ann's PC",
                                           const std::string& cb = "") {
    auto r = get("/google/start?port=5123&ch=" + ch + "&device=" + srv::urlEncode(device) + (cb.empty() ? "" : "&cb=" + cb));
    EXPECT_EQ(r.status, 302) << r.body;
    return queryOf(r.header("Location"));
  }
  json claims(const std::string& nonce) {
    std::int64_t now = srv::wallMillis() / 1000;
    return {{"iss", stub->issuer}, {"aud", "yarvo-server"},      {"sub", "user-7"},       {"exp", now + 300},
            {"iat", now},          {"nonce", nonce},             {"email", "ann@example.com"}, {"email_verified", true},
            {"name", "Ann"}};
  }
  fetchReply callback(const std::string& state, const std::string& idToken, const std::string& extra = "") {
    {
      std::lock_guard lk(stub->mu);
      stub->idToken = idToken;
    }
    return get("/google/callback?state=" + state + "&code=provider-code-1" + extra);
  }
  // A whole browser sign-in: the code the program's /cb would get.
  std::string signIn(const std::string& verifier) {
    auto q = start(challengeOf(verifier));
    auto r = callback(q["state"], key.sign(claims(q["nonce"])));
    EXPECT_EQ(r.status, 302) << r.body;
    std::string loc = r.header("Location");
    EXPECT_EQ(loc.rfind("http://127.0.0.1:5123/cb?code=", 0), 0u) << loc;
    return queryOf(loc)["code"];
  }
  fetchReply finish(const std::string& code, const std::string& verifier) {
    return post("/google/finish", json{{"code", code}, {"verifier", verifier}}.dump());
  }
  std::string tokenFor(const std::string& verifier) {
    auto r = finish(signIn(verifier), verifier);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("token", "");
  }
  static std::string errorOf(const fetchReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }

  std::string dir;
  IoFixture io;
  // Declared before the fronts that run on it, so it is destroyed after them.
  ioPool pool{2};
  signer key{"RS256", "k1"};
  std::shared_ptr<stubProvider> stub = std::make_shared<stubProvider>();
  std::shared_ptr<srv::front> prov, server;
  std::shared_ptr<srv::Store> store;
  std::shared_ptr<srv::acctService> acct;
  // In milliseconds, and atomic because pool threads read it while the test moves it.
  std::atomic<std::int64_t> clock{srv::wallMillis()};
  std::string base;
  // 64 characters, all of them lowercase hex digits.
  const std::string verifier = std::string(32, 'a') + std::string(32, '7');
};

// The program learns from info that its value will come back, and the
// redirect to its loopback callback carries it; an older program's start
// without one gets today's redirect.
TEST_F(Acct, InfoAndTheCallbackValue) {
  boot();
  auto info = get("/info");
  EXPECT_EQ(info.status, 200);
  auto j = json::parse(info.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << info.body;
  EXPECT_EQ(j["callback_value"], true);
  EXPECT_EQ(post("/info", "{}").status, 405);

  std::string cb = "0123456789abcdef0123456789abcdef";
  for (const std::string& value : {cb, std::string()}) {
    auto q = start(challengeOf(verifier), "PC", value);
    auto r = callback(q["state"], key.sign(claims(q["nonce"])));
    ASSERT_EQ(r.status, 302) << r.body;
    auto loc = r.header("Location");
    auto back = queryOf(loc);
    EXPECT_TRUE(srv::isLowerHex(back["code"], 48)) << loc;
    if (value.empty()) {
      EXPECT_EQ(loc, "http://127.0.0.1:5123/cb?code=" + back["code"]);
    } else {
      EXPECT_EQ(loc, "http://127.0.0.1:5123/cb?code=" + back["code"] + "&s=" + cb);
    }
  }
}

TEST_F(Acct, StartValidation) {
  boot();
  std::string ch = std::string(64, 'c');
  struct row {
    std::string query;
    int status;
  };
  std::string name64, name65;
  for (int i = 0; i < 64; ++i) name64 += "\xc3\xa9";  // 64 code points, 128 bytes
  name65 = name64 + "e";
  std::vector<row> rows = {
      {"port=1024&ch=" + ch + "&device=PC", 302},
      {"port=65535&ch=" + ch + "&device=", 302},
      {"port=1023&ch=" + ch + "&device=PC", 400},
      {"port=65536&ch=" + ch + "&device=PC", 400},
      {"port=08080x&ch=" + ch + "&device=PC", 400},
      {"port=-5000&ch=" + ch + "&device=PC", 400},
      {"ch=" + ch + "&device=PC", 400},
      {"port=5000&ch=" + ch.substr(1) + "&device=PC", 400},
      {"port=5000&ch=" + ch + "c&device=PC", 400},
      {"port=5000&ch=" + std::string(64, 'C') + "&device=PC", 400},
      {"port=5000&ch=" + ch + "&device=" + srv::urlEncode(name64), 302},
      {"port=5000&ch=" + ch + "&device=" + srv::urlEncode(name65), 400},
      {"port=5000&ch=" + ch + "&device=a%0Ab", 400},
      {"port=5000&ch=" + ch + "&device=%C3", 400},
      {"port=5000&ch=" + ch + "&device=PC&cb=" + std::string(32, '0'), 302},
      {"port=5000&ch=" + ch + "&device=PC&cb=" + std::string(31, '0'), 400},
      {"port=5000&ch=" + ch + "&device=PC&cb=" + std::string(33, '0'), 400},
      {"port=5000&ch=" + ch + "&device=PC&cb=" + std::string(32, 'A'), 400},
      {"port=5000&ch=" + ch + "&device=PC&cb=", 400},
      {"port=5000&ch=" + ch + "&device=PC&cb=" + std::string(28, '0') + "%26s%3D1", 400},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    auto got = get("/google/start?" + r.query);
    EXPECT_EQ(got.status, r.status);
    if (r.status == 400) EXPECT_NE(got.body.find("#ff8a8a"), std::string::npos) << "the failure page";
  }
  // The redirect is an authorization-code request with PKCE, a fresh state
  // and nonce, and our own callback as the redirect URI.
  auto a = start(ch), b = start(ch);
  EXPECT_EQ(a["response_type"], "code");
  EXPECT_EQ(a["client_id"], "yarvo-server");
  EXPECT_EQ(a["redirect_uri"], "http://" + server->address() + "/r/acct/google/callback");
  EXPECT_EQ(a["scope"], "openid email profile");
  EXPECT_EQ(a["code_challenge_method"], "S256");
  EXPECT_EQ(a["code_challenge"].size(), 43u);
  EXPECT_TRUE(srv::isLowerHex(a["state"], 64));
  EXPECT_NE(a["state"], b["state"]);
  EXPECT_NE(a["nonce"], b["nonce"]);
}

TEST_F(Acct, Callback) {
  boot();
  signer forger("RS256", "k1");
  auto q = start(challengeOf(verifier));
  struct row {
    const char* what;
    std::function<fetchReply()> act;
    int status;
    const char* text;
  };
  std::vector<row> rows = {
      {"unknown state", [&] { return callback(std::string(64, '0'), key.sign(claims(q["nonce"]))); }, 400,
       "expired or was already used"},
      {"no state", [&] { return get("/google/callback?code=x"); }, 400, "expired or was already used"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = r.act();
    EXPECT_EQ(got.status, r.status);
    EXPECT_NE(got.body.find(r.text), std::string::npos) << got.body;
  }
  // Each of these spends its own pending sign-in and must not sign anyone in.
  struct bad {
    const char* what;
    std::function<std::string(const std::string& nonce)> token;
    int tokenStatus;
    std::string extra;
    int status;
    const char* text;
  };
  std::vector<bad> bads = {
      {"nonce of another sign-in", [&](auto&) { return key.sign(claims(q["nonce"])); }, 200, "", 400, "could not confirm"},
      {"bad signature", [&](auto& n) { return forger.sign(claims(n)); }, 200, "", 400, "could not confirm"},
      {"wrong aud", [&](auto& n) { auto c = claims(n); c["aud"] = "other"; return key.sign(c); }, 200, "", 400,
       "could not confirm"},
      {"expired", [&](auto& n) { auto c = claims(n); c["exp"] = srv::wallMillis() / 1000 - 3600; return key.sign(c); },
       200, "", 400, "could not confirm"},
      {"provider refused at the door", [&](auto& n) { return key.sign(claims(n)); }, 200, "&error=access_denied", 400,
       "cancelled or refused"},
      {"answer from another issuer", [&](auto& n) { return key.sign(claims(n)); }, 200, "&iss=http%3A%2F%2Fevil", 400,
       "cancelled or refused"},
      {"token endpoint says invalid_grant", [&](auto& n) { return key.sign(claims(n)); }, 400, "", 400,
       "could not confirm"},
      {"token endpoint down", [&](auto& n) { return key.sign(claims(n)); }, 500, "", 503, "cannot sign you in right now"},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.what);
    auto p = start(challengeOf(verifier), "<b>\"Ann\" & co</b>");
    {
      std::lock_guard lk(stub->mu);
      stub->tokenStatus = b.tokenStatus;
    }
    auto got = callback(p["state"], b.token(p["nonce"]), b.extra);
    EXPECT_EQ(got.status, b.status);
    EXPECT_NE(got.body.find(b.text), std::string::npos) << got.body;
    EXPECT_EQ(got.body.find("<b>"), std::string::npos) << "device shown unescaped";
    EXPECT_EQ(callback(p["state"], key.sign(claims(p["nonce"]))).status, 400) << "the state is spent";
  }
  std::lock_guard lk(stub->mu);
  stub->tokenStatus = 200;
}

TEST_F(Acct, CallbackTalksToTheProviderProperly) {
  boot();
  auto q = start(challengeOf(verifier));
  auto r = callback(q["state"], key.sign(claims(q["nonce"])));
  ASSERT_EQ(r.status, 302);
  std::lock_guard lk(stub->mu);
  // The form body has the syntax of a query string, so a leading "?" lets queryOf() parse it like
  // a URL.
  auto form = queryOf("?" + stub->lastForm);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "provider-code-1");
  // OAuth requires the token request to repeat the redirect URI of the authorization request
  // exactly.
  EXPECT_EQ(form["redirect_uri"], q["redirect_uri"]);
  // The verifier we send is the one our challenge was made from.
  EXPECT_EQ(srv::base64urlEncode(srv::sha256Raw(form["code_verifier"])), q["code_challenge"]);
  // HTTP Basic joins id and secret with a colon. OAuth form-encodes both first, which changes
  // nothing here since they hold only letters, digits and hyphens.
  EXPECT_EQ(stub->lastAuthorization, "Basic " + srv::base64Encode("yarvo-server:" + kSecret));
  auto code = queryOf(r.header("Location"))["code"];
  EXPECT_TRUE(srv::isLowerHex(code, 48));
}

TEST_F(Acct, KeysRotatedAtTheProvider) {
  // With no pause required between key fetches, the second sign-in may fetch at once.
  // UnknownKeysDoNotFetchInALoop covers the default pause.
  boot([](srv::acctConfig& c) { c.oidcT.keyRefetch = std::chrono::milliseconds(0); });
  signer fresh("ES256", "k2");
  auto q = start(challengeOf(verifier));
  // Makes the service load and keep the old key set; without this the new key would be found on
  // the first fetch and nothing would be proved.
  ASSERT_EQ(callback(q["state"], key.sign(claims(q["nonce"]))).status, 302);
  {
    std::lock_guard lk(stub->mu);
    stub->jwks = {{"keys", {fresh.jwk()}}};
  }
  auto p = start(challengeOf(verifier));
  EXPECT_EQ(callback(p["state"], fresh.sign(claims(p["nonce"]))).status, 302) << "unknown kid fetches the keys again";
  std::lock_guard lk(stub->mu);
  // One fetch for the first sign-in and one for the key id that was not in the kept set.
  EXPECT_EQ(stub->jwksFetches, 2);
}

TEST_F(Acct, UnknownKeysDoNotFetchInALoop) {
  boot();
  // Its key id is never published, so each of its tokens gives the service a reason to fetch the
  // keys again.
  signer stranger("RS256", "nobody-knows");
  for (int i = 0; i < 3; ++i) {
    auto q = start(challengeOf(verifier));
    EXPECT_EQ(callback(q["state"], stranger.sign(claims(q["nonce"]))).status, 400);
  }
  std::lock_guard lk(stub->mu);
  // The first sign-in loads the keys; the other two come within the default pause and are refused
  // without another fetch.
  EXPECT_EQ(stub->jwksFetches, 1);
}

TEST_F(Acct, Finish) {
  boot();
  std::string code = signIn(verifier);
  // A verifier of the right length but the wrong value, so it is the comparison with the challenge
  // that fails.
  auto bad = finish(code, std::string(64, 'b'));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "This sign-in could not be confirmed.");
  // Now the verifier is right and the code still fails: one wrong guess uses it up, so verifiers
  // cannot be tried one after another.
  EXPECT_EQ(finish(code, verifier).status, 400) << "a wrong verifier spends the code";
  code = signIn(verifier);
  // A valid code without a verifier gets the same answer as a wrong verifier, not the "not valid"
  // answer that a missing code gets below.
  EXPECT_EQ(errorOf(post("/google/finish", json{{"code", code}}.dump())), "This sign-in could not be confirmed.");
  EXPECT_EQ(finish(code, verifier).status, 400) << "so does a missing one";

  code = signIn(verifier);
  auto ok = finish(code, verifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = json::parse(ok.body);
  EXPECT_TRUE(srv::isLowerHex(j["token"].get<std::string>(), 64));
  EXPECT_EQ(j["email"], "ann@example.com");
  EXPECT_EQ(j["name"], "Ann");
  auto twice = finish(code, verifier);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(errorOf(twice), "This sign-in has expired or was already used.");

  code = signIn(verifier);
  // Moves the service 121 seconds on, past the life of the code, then back so that the rest runs
  // at the original time.
  clock += 121'000;
  EXPECT_EQ(finish(code, verifier).status, 400) << "expired";
  clock -= 121'000;

  // A code must be a string of 48 lowercase hex digits. The rows break that in turn: no JSON, no
  // object, no code, 47 digits, capitals, and a number.
  for (std::string body : {std::string("not json"), std::string("[]"), json{{"verifier", verifier}}.dump(),
                           json{{"code", std::string(47, 'a')}, {"verifier", verifier}}.dump(),
                           json{{"code", std::string(48, 'A')}, {"verifier", verifier}}.dump(),
                           json{{"code", 5}, {"verifier", verifier}}.dump()}) {
    SCOPED_TRACE(body);
    auto r = post("/google/finish", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "The sign-in request is not valid.");
  }
}

TEST_F(Acct, UnverifiedEmailSignsInWithoutIt) {
  boot();
  auto q = start(challengeOf(verifier));
  auto c = claims(q["nonce"]);
  c["email_verified"] = false;
  auto r = callback(q["state"], key.sign(c));
  ASSERT_EQ(r.status, 302);
  auto f = finish(queryOf(r.header("Location"))["code"], verifier);
  ASSERT_EQ(f.status, 200);
  // The field must be present and empty: a missing one would read as null and not equal "".
  EXPECT_EQ(json::parse(f.body)["email"], "");
}

TEST_F(Acct, KeysAndLogout) {
  boot();
  std::string token = tokenFor(verifier);
  auto auth = [](const std::string& t) { return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + t}}; };
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> h;
  };
  // The unknown token has the right shape, so only the lookup can refuse it. The third row sends a
  // real token under the wrong scheme.
  for (const auto& r : std::vector<row>{{"no header", {}},
                                        {"unknown token", auth(std::string(64, 'f'))},
                                        {"not bearer", {{"Authorization", "Basic " + token}}},
                                        {"empty", auth("")}}) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(get("/keys", r.h).status, 401);
  }
  // Two calls with one token must give two different keys; a key is made for each call and not
  // kept for reuse.
  auto k1 = get("/keys", auth(token)), k2 = get("/keys", auth(token));
  ASSERT_EQ(k1.status, 200) << k1.body;
  auto j = json::parse(k1.body);
  std::string key1 = j["auth_key"];
  EXPECT_TRUE(srv::isLowerHex(key1, 64));
  EXPECT_NE(json::parse(k2.body)["auth_key"], key1);
  EXPECT_EQ(j["email"], "ann@example.com");
  EXPECT_EQ(j["name"], "Ann");
  // Kept as a hash for an hour, for the coordination service to check.
  EXPECT_TRUE(store->authKey(srv::sha256Hex(key1), clock + 3599'000).value);
  // The end of the hour is exclusive: the key is found at 3599 seconds and gone at exactly 3600.
  EXPECT_FALSE(store->authKey(srv::sha256Hex(key1), clock + 3600'000).value);
  // Looking up the key itself finds nothing, which shows that the store is indexed by the hash.
  EXPECT_FALSE(store->authKey(key1, clock).value);

  EXPECT_EQ(post("/logout", "", auth(token)).status, 200);
  auto after = get("/keys", auth(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_FALSE(errorOf(after).empty());
  // The first logout removed the token, so a second one is refused like any unknown token.
  EXPECT_EQ(post("/logout", "", auth(token)).status, 401);
  // The path exists but takes only POST, hence 405; an unknown path gives 404.
  EXPECT_EQ(get("/logout").status, 405);
  EXPECT_EQ(get("/nothing").status, 404);
}

// A fault of ours must never look like a sign-out (401/403) to the program.
TEST_F(Acct, StoreFailureIsNotASignOut) {
  boot();
  // Has to come first, since a sign-in needs the store that the next line closes.
  std::string token = tokenFor(verifier);
  store->close();
  auto k = get("/keys", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(k.status, 503);
  EXPECT_FALSE(errorOf(k).empty());
  EXPECT_EQ(post("/logout", "", {{"Authorization", "Bearer " + token}}).status, 503);
  // The code here and the challenge below are well formed, so a 400 for bad input cannot take the
  // place of the 503.
  EXPECT_EQ(finish(std::string(48, 'a'), verifier).status, 503);
  EXPECT_EQ(get("/google/start?port=5000&ch=" + std::string(64, 'c') + "&device=x").status, 503);
}

TEST_F(Acct, RateLimits) {
  boot([](srv::acctConfig& c) { c.trusted = {srv::parseCIDR("127.0.0.2/32").value}; });
  struct row {
    const char* call;
    int limit;
    std::function<fetchReply(const std::string& xff)> act;
  };
  std::vector<row> rows = {
      {"start", 30, [&](auto& x) { return get("/google/start?port=1", {{"X-Forwarded-For", x}}); }},
      {"finish", 10, [&](auto& x) { return post("/google/finish", "{}", {{"X-Forwarded-For", x}}); }},
      {"keys", 60, [&](auto& x) { return get("/keys", {{"X-Forwarded-For", x}}); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    // Each request claims another address: the peer is no trusted front, so
    // the claim changes nothing.
    for (int i = 0; i < r.limit; ++i) EXPECT_NE(r.act("10.0.0." + std::to_string(i)).status, 429);
    auto over = r.act("10.0.1.1");
    EXPECT_EQ(over.status, 429);
    EXPECT_NE(over.body.find("Too many requests"), std::string::npos);
  }
  clock += 60'000;
  EXPECT_NE(rows[1].act("x").status, 429) << "a new minute";
}

TEST_F(Acct, TrustedFrontsForwardedFor) {
  boot([](srv::acctConfig& c) {
    c.trusted = {srv::parseCIDR("127.0.0.0/8").value};
    c.limits.finish = 2;
  });
  auto fin = [&](const std::string& xff) { return post("/google/finish", "{}", {{"X-Forwarded-For", xff}}).status; };
  EXPECT_EQ(fin("203.0.113.5"), 400);
  EXPECT_EQ(fin("203.0.113.5"), 400);
  EXPECT_EQ(fin("203.0.113.5"), 429);
  EXPECT_EQ(fin("203.0.113.6"), 400) << "another client behind the front";
  // A client cannot hide behind an address it writes itself.
  EXPECT_EQ(fin("1.2.3.4, 203.0.113.5"), 429);
  // Nor behind the other addresses of its IPv6 /64.
  EXPECT_EQ(fin("2001:db8:1:2::5"), 400);
  EXPECT_EQ(fin("2001:db8:1:2::6"), 400);
  EXPECT_EQ(fin("2001:db8:1:2:ffff::7"), 429);
  EXPECT_EQ(fin("2001:db8:1:3::5"), 400) << "another /64";
}

TEST_F(Acct, BodiesAreCapped) {
  boot();
  // 70 KiB of blanks is also invalid JSON, so getting 413 and not 400 shows that the size is
  // checked before the content.
  auto r = post("/google/finish", std::string(70 * 1024, ' '));
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(errorOf(r).empty());
}

// No secret of a sign-in stays anywhere in the clear: not in the database
// files (hashes only) and not in the log.
TEST_F(Acct, NothingLeaks) {
  // Kept in the same folder as the database, so the loop below reads both.
  std::string logPath = dir + "/server.log";
  // Opened before boot() so that what the service logs from its start onwards is searched as well.
  ASSERT_TRUE(logOpen(logPath));
  boot();
  std::string code = signIn(verifier);
  auto f = finish(code, verifier);
  ASSERT_EQ(f.status, 200);
  std::string token = json::parse(f.body)["token"];
  auto k = get("/keys", {{"Authorization", "Bearer " + token}});
  std::string authKey = json::parse(k.body)["auth_key"];
  finish(signIn(verifier), std::string(64, 'e'));  // a failure is logged too
  // Closed before reading so that the database is complete on disk.
  store->close();
  std::string all;
  // Goes through the whole folder, not just the database file, because SQLite may keep data in
  // side files next to it.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Guards the searches below, which would all pass on an empty or missing log.
  ASSERT_NE(all.find("acct: signed in account"), std::string::npos) << "the log was read";
  for (const auto& secret : {token, code, verifier, authKey, kSecret})
    EXPECT_EQ(all.find(secret), std::string::npos) << "found in the clear: " << secret;
  // Does the same for the database: finding the hash proves that its contents were really read.
  EXPECT_NE(all.find(srv::sha256Hex(token)), std::string::npos) << "the hash is what is kept";
}

}  // namespace
}  // namespace yarvo::test
