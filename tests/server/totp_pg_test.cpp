// The code step with two server instances on one PostgreSQL database: the
// half-done sign-in is the database's, so the code may reach either
// instance, and a code spent on one is refused on the other.
#include <regex>

#include "helpers.h"
#include "pg_server.h"
#include "server/acct.h"
#include "server/local_totp.h"
#include "server/router.h"
#include "server/totp.h"

namespace yarvo::test {
namespace {

class TotpPG : public pgSuite {};

struct instance {
  std::shared_ptr<srv::front> fr;
  std::string base;
};

TEST_F(TotpPG, CodeStepAcrossInstances) {
  std::string url = freshDB("totp_step");
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err) << s.err.message();
  std::shared_ptr<srv::Store> store = std::move(s.value);
  srv::argonParams fast{8, 1, 1};
  ASSERT_TRUE(srv::addLocalUser(*store, "ann", srv::hashPassword("ann's password", fast).value, 1).value);
  auto id = srv::findLocalUser(*store, "ann").value->account;
  auto key = std::make_shared<const srv::sealKey>(srv::sealKey::fromBytes(std::string(32, '\x09')));
  const std::string seed = srv::totpSeed(), sealed = srv::sealTotpSeed(*key, id, seed);
  ASSERT_FALSE(srv::setTotpPending(*store, id, sealed));
  ASSERT_TRUE(srv::enableTotp(*store, id, sealed, 1, {}).value);

  IoFixture io;
  ioPool pool{2};
  std::vector<instance> in;
  for (int i = 0; i < 2; ++i) {
    auto f = srv::front::listen(pool, "127.0.0.1:0", {});
    ASSERT_FALSE(f.err);
    srv::acctConfig c;
    // One public address for both, as behind one front.
    c.publicURL = "http://127.0.0.1";
    c.local = true;
    c.argon = fast;
    c.key = key;
    c.limits.signin = 100;
    auto other = srv::openStore(url);
    ASSERT_FALSE(other.err);
    f.value->serve(srv::newRouter(std::make_shared<srv::acctService>(c, std::move(other.value))));
    in.push_back({f.value, "http://" + f.value->address() + "/r/acct"});
  }
  const std::string ch = srv::sha256Hex(std::string(64, 'b'));
  auto signIn = [&](const instance& first, const instance& second, const std::string& code) {
    auto r = call(io, "GET", first.base + "/google/start?port=5123&ch=" + ch + "&device=PC");
    std::smatch m;
    std::string sc = r.header("Set-Cookie");
    EXPECT_TRUE(std::regex_search(sc, m, std::regex("yarvo-signin=([0-9a-f]{64})"))) << sc;
    std::string cookie = m[1], csrf;
    auto page = call(io, "GET", first.base + "/signin", {{"Cookie", "yarvo-signin=" + cookie}});
    if (std::regex_search(page.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) csrf = m[1];
    auto post = [&](const instance& at, const std::string& path, const std::string& form) {
      return call(io, "POST", at.base + path,
                  {{"Cookie", "yarvo-signin=" + cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                  "csrf=" + csrf + "&" + form);
    };
    EXPECT_EQ(post(first, "/signin", "name=ann&password=" + srv::urlEncode("ann's password")).status, 200);
    return post(second, "/signin/code", "code=" + code).status;
  };
  std::string code = srv::totpCode(seed, srv::totpStep(srv::wallMillis() / 1000));
  EXPECT_EQ(signIn(in[0], in[1], code), 302) << "the code on the other instance";
  EXPECT_EQ(signIn(in[1], in[0], code), 401) << "spent there, refused here";
  for (auto& i : in) i.fr->stop();
  pool.stop();
  pool.wait();
}

}  // namespace
}  // namespace yarvo::test
