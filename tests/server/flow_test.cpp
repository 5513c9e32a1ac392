// One whole sign-in against a real OpenID provider (npm oidc-provider, run
// by node as a separate process), driven over plain HTTP the way a browser
// would: the provider's own login and consent forms, its cookies and
// redirects, then the program's finish, keys and logout calls.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "server/acct.h"
#include "server/router.h"
#include "helpers.h"

namespace yarvo::test {
namespace {

// node provider.mjs, with its standard input as a lifeline: when the test
// dies, the pipe closes and the provider ends too.
class providerProcess {
 public:
  providerProcess(const std::string& redirect, const std::string& secret) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    // Made before the fork: the child must not allocate.
    std::string script = std::string(YARVO_SERVER_TESTS) + "/provider.mjs";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      ::execlp("node", "node", script.c_str(), redirect.c_str(), secret.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    lifeline_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1) {
      char buf[256];
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("issuer ", 0) == 0) issuer = line.substr(7, line.find('\n') - 7);
  }
  ~providerProcess() {
    if (lifeline_ >= 0) ::close(lifeline_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string issuer;

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;
};

// What a browser keeps between the provider's pages.
struct browser {
  IoFixture& io;
  std::map<std::string, std::string> cookies;

  fetchReply go(const std::string& method, const std::string& url, const std::string& form = "") {
    std::vector<std::pair<std::string, std::string>> h;
    std::string jar;
    for (auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) h.emplace_back("Cookie", jar);
    if (method == "POST") h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto r = call(io, method, url, h, form);
    for (auto& [k, v] : r.headers) {
      if (!srv::beast::iequals(k, "Set-Cookie")) continue;
      auto eq = v.find('='), semi = v.find(';');
      std::string name = v.substr(0, eq), value = v.substr(eq + 1, semi - eq - 1);
      if (value.empty() || v.find("expires=Thu, 01 Jan 1970") != std::string::npos) cookies.erase(name);
      else cookies[name] = value;
    }
    return r;
  }
};

std::string absolute(const std::string& loc, const std::string& origin) {
  return loc.rfind("http", 0) == 0 ? loc : origin + loc;
}

TEST(Flow, RealProviderSignIn) {
  IoFixture io;
  ioPool pool(2);
  auto dir = tempDir("flow");
  auto st = srv::openStore("sqlite:" + dir + "/flow.db");
  ASSERT_FALSE(st.err);
  std::shared_ptr<srv::Store> store = std::move(st.value);
  auto fr = srv::front::listen(pool, "127.0.0.1:0", {});
  ASSERT_FALSE(fr.err);
  std::string pub = "http://" + fr.value->address();
  const std::string secret = "flow-secret-" + srv::randomHex(8);
  providerProcess prov(pub + "/r/acct/google/callback", secret);
  ASSERT_FALSE(prov.issuer.empty()) << "oidc-provider did not start (is tests/server/node_modules installed?)";

  srv::acctConfig c;
  c.publicURL = pub;
  c.oidc = {prov.issuer, "yarvo-server", secret};
  auto acct = std::make_shared<srv::acctService>(c, store);
  fr.value->serve(srv::newRouter(acct));

  std::string verifier = srv::randomHex(32);
  browser b{io, {}};
  std::string url = pub + "/r/acct/google/start?port=5123&ch=" + srv::sha256Hex(verifier) + "&device=Flow+PC";
  std::string code;
  for (int step = 0; step < 20 && code.empty(); ++step) {
    auto r = b.go("GET", url);
    std::string origin = url.substr(0, url.find('/', 8));
    if (r.status == 302 || r.status == 303) {
      std::string loc = absolute(r.header("Location"), origin);
      if (loc.rfind("http://127.0.0.1:5123/cb?code=", 0) == 0) code = queryOf(loc)["code"];
      url = loc;
      continue;
    }
    ASSERT_EQ(r.status, 200) << url << "\n" << r.body;
    // The provider's login or consent page: fill in its form and send it.
    std::smatch action, prompt;
    ASSERT_TRUE(std::regex_search(r.body, action, std::regex("action=\"([^\"]+)\""))) << r.body;
    ASSERT_TRUE(std::regex_search(r.body, prompt, std::regex("name=\"prompt\" value=\"([a-z]+)\""))) << r.body;
    std::string form = "prompt=" + prompt[1].str();
    if (prompt[1] == "login") form += "&login=ann&password=anything";
    auto s = b.go("POST", absolute(action[1].str(), origin), form);
    ASSERT_TRUE(s.status == 302 || s.status == 303) << s.status << " " << s.body;
    url = absolute(s.header("Location"), origin);
  }
  ASSERT_TRUE(srv::isLowerHex(code, 48)) << "no code reached the program's callback";

  auto fin = call(io, "POST", pub + "/r/acct/google/finish", {{"Content-Type", "application/json"}},
                  json{{"code", code}, {"verifier", verifier}}.dump());
  ASSERT_EQ(fin.status, 200) << fin.body;
  auto j = json::parse(fin.body);
  EXPECT_EQ(j["email"], "ann@example.com");
  EXPECT_EQ(j["name"], "User ann");
  std::string token = j["token"];
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  auto keys = call(io, "GET", pub + "/r/acct/keys", auth);
  ASSERT_EQ(keys.status, 200) << keys.body;
  EXPECT_TRUE(srv::isLowerHex(json::parse(keys.body)["auth_key"].get<std::string>(), 64));
  EXPECT_EQ(call(io, "POST", pub + "/r/acct/logout", auth).status, 200);
  EXPECT_EQ(call(io, "GET", pub + "/r/acct/keys", auth).status, 401);

  fr.value->stop();
  pool.stop();
  pool.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yarvo::test
