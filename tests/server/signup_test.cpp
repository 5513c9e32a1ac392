// The sign-up page over real HTTP, posted the way a browser posts it: the
// server's front and router on loopback, SQLite in a temporary folder,
// addresses through X-Forwarded-For from a trusted loopback front.
#include <regex>
#include <thread>

#include "helpers.h"
#include "server/acct.h"
#include "server/invites.h"
#include "server/router.h"

namespace yarvo::test {
namespace {

const std::string kVerifier = std::string(32, 'b') + std::string(32, '9');
const std::string kSpent =
    "This invitation has expired, was already used or was withdrawn. Ask the person who runs this Yarvo server "
    "for a new one.";

class Signup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir("signup");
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
    c.signup.posts = 100;
    c.now = [this] { return clock.load(); };
    if (tweak) tweak(c);
    acct = std::make_shared<srv::acctService>(c, store);
    server->serve(srv::newRouter(acct));
    base = "http://" + server->address() + "/r/acct";
  }
  void TearDown() override {
    if (server) server->stop();
    pool.stop();
    pool.wait();
    std::filesystem::remove_all(dir);
  }
  std::string invite() {
    auto r = srv::createInvite(*store, clock.load(), 7LL * 24 * 3600 * 1000);
    EXPECT_FALSE(r.err);
    return r.value.token;
  }

  // What one browser holds: the form's cookie and CSRF value, and a
  // program's pending sign-in when it came from one.
  struct tab {
    std::string cookie, csrf, signin;
    std::string cookies() const { return "yarvo-signup=" + cookie + (signin.empty() ? "" : "; yarvo-signin=" + signin); }
  };
  tab programSignin() {
    auto r = call(io, "GET",
                  base + "/google/start?port=5123&ch=" + srv::sha256Hex(kVerifier) + "&device=Bob%27s+PC&cb=" +
                      std::string(32, '5'));
    std::smatch m;
    std::string sc = r.header("Set-Cookie");
    EXPECT_TRUE(std::regex_search(sc, m, std::regex("^yarvo-signin=([0-9a-f]{64});"))) << sc;
    return tab{"", "", m.size() > 1 ? m[1].str() : ""};
  }
  fetchReply open(tab& t, const std::string& query = "") {
    auto r = call(io, "GET", base + "/signup" + query, {{"Cookie", t.cookies()}});
    std::smatch m;
    std::string sc = r.header("Set-Cookie");
    if (std::regex_search(sc, m, std::regex("^yarvo-signup=([0-9a-f]{64}); Path=/; Max-Age=3600; HttpOnly; "
                                            "SameSite=Strict$")))
      t.cookie = m[1];
    if (std::regex_search(r.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) t.csrf = m[1];
    return r;
  }
  fetchReply post(const tab& t, const std::string& token, const std::string& name, const std::string& pw,
                  const std::string& pw2, const std::string& from = "192.0.2.1",
                  std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("Cookie", t.cookies());
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    h.emplace_back("X-Forwarded-For", from);
    return call(io, "POST", base + "/signup", std::move(h),
                "csrf=" + t.csrf + (token.empty() ? "" : "&invite=" + token) + "&name=" + srv::urlEncode(name) +
                    "&password=" + srv::urlEncode(pw) + "&password2=" + srv::urlEncode(pw2));
  }
  fetchReply make(const tab& t, const std::string& token, const std::string& name, const std::string& from = "192.0.2.1") {
    return post(t, token, name, name + "'s password", name + "'s password", from);
  }
  // The new user signs a program in through the ordinary form.
  int signsIn(const std::string& name, const std::string& pw) {
    auto t = programSignin();
    auto page = call(io, "GET", base + "/signin", {{"Cookie", "yarvo-signin=" + t.signin}});
    std::smatch m;
    if (!std::regex_search(page.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return 0;
    return call(io, "POST", base + "/signin",
                {{"Cookie", "yarvo-signin=" + t.signin}, {"Content-Type", "application/x-www-form-urlencoded"}},
                "csrf=" + m[1].str() + "&name=" + srv::urlEncode(name) + "&password=" + srv::urlEncode(pw))
        .status;
  }
  static bool says(const fetchReply& r, const std::string& sentence) {
    return r.body.find(srv::htmlEscape(sentence)) != std::string::npos;
  }

  std::string dir;
  IoFixture io{2};
  ioPool pool{2};
  srv::argonParams fast{8, 1, 1};
  std::shared_ptr<srv::front> server;
  std::shared_ptr<srv::Store> store;
  std::shared_ptr<srv::acctService> acct;
  std::atomic<std::int64_t> clock{srv::wallMillis()};
  std::string base;
};

// The invitation's link opened in a browser that holds no sign-in: the
// form, its refusals with the name kept, the account made and ready, the
// link used up; the new user then signs a PC in as any other.
TEST_F(Signup, InvitationLink) {
  boot();
  std::string token = invite();
  tab t;
  auto page = open(t, "?invite=" + token);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer") << "the token is in the address";
  EXPECT_NE(page.body.find("name=\"invite\" value=\"" + token + "\""), std::string::npos);
  EXPECT_TRUE(says(page, "You are invited to this Yarvo server."));
  EXPECT_EQ(page.body.find("Back to sign-in"), std::string::npos) << "no sign-in to go back to";
  ASSERT_FALSE(t.cookie.empty());
  struct refused {
    std::string name, pw, pw2;
    int status;
    std::string says;
  };
  for (const auto& r : std::vector<refused>{
           {"Bob", "bob's password", "bob's passwort", 400, "The two passwords differ. Enter the same password twice."},
           {"Bob", "short", "short", 400, "A password has at least 8 characters."},
           {"bo b", "bob's password", "bob's password", 400, "A user name has only letters a-z"},
           {"ANN", "bob's password", "bob's password", 409, "There is a user \u201cann\u201d already. Choose another name."},
       }) {
    SCOPED_TRACE(r.name + " " + r.pw);
    auto got = post(t, token, r.name, r.pw, r.pw2);
    EXPECT_EQ(got.status, r.status) << got.body;
    EXPECT_TRUE(says(got, r.says)) << got.body;
    EXPECT_NE(got.body.find("role=\"alert\""), std::string::npos);
  }
  EXPECT_NE(post(t, token, "Bob", "x", "y").body.find("value=\"bob\""), std::string::npos) << "the name is kept";
  EXPECT_TRUE(srv::checkPassword("ann's password", srv::findLocalUser(*store, "ann").value->hash)) << "ann untouched";

  auto ok = post(t, token, "Bob", "bob's password", "bob's password");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(says(ok, "Your account is ready")) << ok.body;
  EXPECT_TRUE(says(ok, "Your user name is \u201cbob\u201d.")) << ok.body;
  EXPECT_EQ(ok.header("Set-Cookie").rfind("yarvo-signup=; Path=/; Max-Age=0", 0), 0u);
  auto again = make(t, token, "carol");
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(says(again, kSpent)) << again.body;
  EXPECT_EQ(open(t, "?invite=" + token).status, 400) << "the link is used up";
  EXPECT_FALSE(srv::findLocalUser(*store, "carol").value);
  EXPECT_EQ(signsIn("bob", "bob's password"), 302);
}

// Reached from a program's sign-in (the browser holds its cookie): the new
// account goes on with that sign-in to the program, whose finish names it.
TEST_F(Signup, ContinuesTheProgramsSignin) {
  boot();
  std::string token = invite();
  tab t = programSignin();
  auto page = open(t, "?invite=" + token);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(says(page, "Yarvo then signs \u201cBob's PC\u201d in with it.")) << page.body;
  EXPECT_NE(page.body.find("href=\"/r/acct/signin\">Back to sign-in"), std::string::npos);
  auto r = make(t, token, "Bob");
  ASSERT_EQ(r.status, 302) << r.body;
  auto q = queryOf(r.header("Location"));
  EXPECT_EQ(r.header("Location"), "http://127.0.0.1:5123/cb?code=" + q["code"] + "&s=" + std::string(32, '5'));
  auto fin = call(io, "POST", base + "/google/finish", {{"Content-Type", "application/json"}},
                  json{{"code", q["code"]}, {"verifier", kVerifier}}.dump());
  ASSERT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(json::parse(fin.body)["email"], "bob");
  auto pending = call(io, "GET", base + "/signin", {{"Cookie", "yarvo-signin=" + t.signin}});
  EXPECT_EQ(pending.status, 400) << "the sign-in is used up";
}

// A post that is not the page's own changes nothing; without -open-signup
// there is no sign-up without an invitation.
TEST_F(Signup, Refusals) {
  boot();
  std::string token = invite();
  tab t;
  open(t, "?invite=" + token);
  struct row {
    std::string what;
    tab with;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  for (const auto& r : std::vector<row>{
           {"no cookie", tab{"", t.csrf, ""}, {}},
           {"another cookie", tab{std::string(64, 'a'), t.csrf, ""}, {}},
           {"no CSRF value", tab{t.cookie, "", ""}, {}},
           {"another site's page", t, {{"Origin", "https://evil.example"}}},
       }) {
    SCOPED_TRACE(r.what);
    auto got = post(r.with, token, "mallory", "mallory's password", "mallory's password", "192.0.2.1", r.headers);
    EXPECT_EQ(got.status, 403) << got.body;
  }
  EXPECT_FALSE(srv::findLocalUser(*store, "mallory").value);
  EXPECT_TRUE(srv::findInvite(*store, token, clock.load()).value);

  const std::string only =
      "This Yarvo server makes new accounts only by invitation. Ask the person who runs it for an invitation link.";
  tab none;
  auto page = open(none);
  EXPECT_EQ(page.status, 403);
  EXPECT_TRUE(says(page, only)) << page.body;
  auto r = make(t, "", "mallory");
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(says(r, only)) << r.body;
  for (const std::string& q : {"?invite=" + std::string(32, 'a'), std::string("?invite=nothex"), std::string("?invite=")}) {
    auto bad = open(none, q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_TRUE(says(bad, kSpent)) << q;
  }
  tab s = programSignin();
  auto form = call(io, "GET", base + "/signin", {{"Cookie", "yarvo-signin=" + s.signin}});
  EXPECT_EQ(form.body.find("Create an account"), std::string::npos);
}

// Two posts of one invitation at once: one account.
TEST_F(Signup, TwoPostsAtOnce) {
  boot();
  for (int round = 0; round < 3; ++round) {
    std::string token = invite();
    tab t;
    open(t, "?invite=" + token);
    std::vector<int> status(2);
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] { status[i] = make(t, token, "twin" + std::to_string(round) + std::to_string(i)).status; });
    for (auto& th : ts) th.join();
    std::sort(status.begin(), status.end());
    EXPECT_EQ(status, (std::vector<int>{200, 400})) << "round " << round;
  }
}

// With -open-signup the sign-in page offers it; a few a day per network
// (429) and a server-wide cap (503), each counted, both over 24 hours.
TEST_F(Signup, OpenSignupLimits) {
  boot([](srv::acctConfig& c) {
    c.signup.open = true;
    c.signup.groupPerDay = 2;
    c.signup.perDay = 4;
  });
  tab s = programSignin();
  auto form = call(io, "GET", base + "/signin", {{"Cookie", "yarvo-signin=" + s.signin}});
  EXPECT_NE(form.body.find("<a href=\"/r/acct/signup\">Create an account</a>"), std::string::npos) << form.body;
  tab t;
  auto page = open(t);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(says(page, "Choose a user name and a password for your account on this Yarvo server."));
  EXPECT_EQ(page.body.find("name=\"invite\""), std::string::npos);

  auto group0 = srv::limitHits::global().count("acct-signup-group");
  auto cap0 = srv::limitHits::global().count("acct-signup-cap");
  EXPECT_EQ(make(t, "", "o1", "198.51.100.1").status, 200);
  EXPECT_EQ(make(t, "", "o2", "198.51.100.2").status, 200) << "the same /24 is not one network";
  EXPECT_EQ(make(t, "", "o2b", "198.51.100.1").status, 200);
  open(t);
  auto full = make(t, "", "o3", "198.51.100.1");
  EXPECT_EQ(full.status, 429);
  EXPECT_TRUE(says(full, "Enough accounts were made from your network today. Try again tomorrow, or ask the person "
                         "who runs this Yarvo server for an invitation."))
      << full.body;
  EXPECT_EQ(srv::limitHits::global().count("acct-signup-group"), group0 + 1);
  EXPECT_EQ(make(t, "", "o4", "2001:db8::1").status, 200);
  auto cap = make(t, "", "o5", "2001:db8:1::1");
  EXPECT_EQ(cap.status, 503);
  EXPECT_TRUE(says(cap, "This Yarvo server has made as many new accounts today as it takes in a day. Try again "
                        "tomorrow, or ask the person who runs it for an invitation."))
      << cap.body;
  EXPECT_EQ(srv::limitHits::global().count("acct-signup-cap"), cap0 + 1);
  // An invitation is not held by the open sign-up's cap.
  EXPECT_EQ(make(t, invite(), "invited").status, 200);
  clock += 24LL * 3600 * 1000;
  open(t);
  EXPECT_EQ(make(t, "", "o5", "198.51.100.1").status, 200) << "a day later";
  EXPECT_EQ(signsIn("o5", "o5's password"), 302);
}

// A flood of posts from one network is cut off before it costs a query or
// a hash; on https the form's cookie is pinned to this origin.
TEST_F(Signup, PostLimitAndHostCookie) {
  boot([](srv::acctConfig& c) {
    c.signup.open = true;
    c.signup.posts = 2;
  });
  tab t;
  open(t);
  auto before = srv::limitHits::global().count("acct-signup");
  EXPECT_EQ(post(t, "", "p1", "a", "b", "203.0.113.5").status, 400);
  EXPECT_EQ(post(t, "", "p1", "a", "b", "203.0.113.5").status, 400);
  auto r = make(t, "", "p1", "203.0.113.5");
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(says(r, "Too many tries from your network. Wait a minute and try again.")) << r.body;
  EXPECT_EQ(srv::limitHits::global().count("acct-signup"), before + 1);
  EXPECT_EQ(make(t, "", "p1", "203.0.113.6").status, 200) << "another network";

  server->stop();
  boot([](srv::acctConfig& c) {
    c.publicURL = "https://yarvo.example";
    c.signup.open = true;
  });
  auto page = call(io, "GET", base + "/signup");
  EXPECT_TRUE(std::regex_match(page.header("Set-Cookie"),
                               std::regex("__Host-yarvo-signup=[0-9a-f]{64}; Path=/; Max-Age=3600; HttpOnly; "
                                          "SameSite=Strict; Secure")))
      << page.header("Set-Cookie");
}

}  // namespace
}  // namespace yarvo::test
