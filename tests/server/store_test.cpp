#include "helpers.h"
#include "local_cases.h"
#include "signup_cases.h"
#include "store_cases.h"
#include "totp_cases.h"

namespace yarvo::test {
namespace {

TEST(StoreSQLite, Rules) {
  auto dir = tempDir("store");
  auto s = srv::openStore("sqlite:" + dir + "/s.db");
  ASSERT_FALSE(s.err) << s.err.message();
  storeRules(*s.value);
  s.value->close();
  // What was written survives a reopen, and the schema is not applied twice.
  auto again = srv::openStore("sqlite:" + dir + "/s.db");
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.value->schemaVersion(), 10);
  EXPECT_TRUE(again.value->authKey("key2", 0).value);
  std::filesystem::remove_all(dir);
}

TEST(StoreSQLite, LocalUsers) {
  auto dir = tempDir("local");
  std::string url = "sqlite:" + dir + "/s.db";
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err) << s.err.message();
  localUserRules(*s.value, url);
  s.value->close();
  std::filesystem::remove_all(dir);
}

TEST(StoreSQLite, SignUp) {
  auto dir = tempDir("signup");
  std::string url = "sqlite:" + dir + "/s.db";
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err) << s.err.message();
  inviteRules(*s.value);
  openSignupRules(*s.value);
  inviteCommands(*s.value, url);
  // Other connections to the file, as other processes would hold.
  signupRaces([&] { return std::shared_ptr<srv::Store>(srv::openStore(url).value); });
  s.value->close();
  std::filesystem::remove_all(dir);
}

TEST(StoreSQLite, OpenErrors) {
  EXPECT_TRUE(srv::openStore("sqlite:/nonexistent-dir/x/s.db").err);
  EXPECT_TRUE(srv::openStore("mysql://x").err);
}

}  // namespace
}  // namespace yarvo::test
