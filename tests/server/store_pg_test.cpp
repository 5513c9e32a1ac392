// The store's rules on a real PostgreSQL server (one server for the whole
// program; each test uses a database of its own).
#include <algorithm>
#include <mutex>
#include <thread>

#include "pg_server.h"
#include "server/sql.h"
#include "local_cases.h"
#include "signup_cases.h"
#include "store_cases.h"
#include "totp_cases.h"

namespace yarvo::test {
namespace {

class StorePG : public pgSuite {};

TEST_F(StorePG, Rules) {
  auto s = srv::openStore(freshDB("rules"));
  ASSERT_FALSE(s.err) << s.err.message();
  storeRules(*s.value);
}

// On PostgreSQL "user del" also tells the running instances to answer the
// polls of the removed PCs and their peers at once.
TEST_F(StorePG, LocalUsers) {
  std::string url = freshDB("local_users");
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err) << s.err.message();
  std::mutex mu;
  std::vector<std::string> heard;
  auto l = srv::listenPostgres(
      url, {"yarvo_coord"},
      [&](const std::string&, const std::string& p) {
        std::lock_guard lk(mu);
        heard.push_back(p);
      },
      {});
  ASSERT_FALSE(l.err) << l.err.message();
  localUserRules(*s.value, url);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return std::find(heard.begin(), heard.end(),
                     "w user-del " + std::string(64, 'c') + " " + std::string(64, 'b')) != heard.end();
  }));
  l.value->stop();
}

TEST_F(StorePG, SignUp) {
  std::string url = freshDB("signup");
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err) << s.err.message();
  inviteRules(*s.value);
  openSignupRules(*s.value);
  inviteCommands(*s.value, url);
  signupRaces([&] { return std::shared_ptr<srv::Store>(srv::openStore(url).value); });
}

// Several server instances share one database and start at the same time.
TEST_F(StorePG, InstancesMigrateTogether) {
  std::string url = freshDB("together");
  std::vector<std::thread> ts;
  std::vector<std::string> errs(4);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      auto s = srv::openStore(url);
      if (s.err) errs[i] = s.err.message();
    });
  for (auto& t : ts) t.join();
  for (auto& e : errs) EXPECT_EQ(e, "");
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value->schemaVersion(), 10);
}

TEST_F(StorePG, UnreachableServerFails) {
  auto s = srv::openStore("postgresql://yarvo@127.0.0.1:" + std::to_string(freePort()) + "/postgres");
  EXPECT_TRUE(s.err);
}

}  // namespace
}  // namespace yarvo::test
