#pragma once
// The second step's store rules on each engine (SQLite in test_server, a
// real PostgreSQL in test_server_pg): a code and a recovery code are good
// once, also when several posts race with them, and "user totp-reset"
// clears it all.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "local_cases.h"
#include "server/local_totp.h"
#include "server/recovery.h"
#include "server/totp.h"

namespace yarvo::test {

// Several threads spend one thing at once; how many won.
inline int racing(int n, const std::function<bool()>& spend) {
  std::atomic<int> won{0}, ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      if (spend()) won.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  return won.load();
}

inline void totpStoreRules(srv::Store& s, const std::string& dbURL) {
  auto k = srv::sealKey::fromBytes(std::string(32, '\x07'));
  ASSERT_TRUE(srv::addLocalUser(s, "cat", srv::hashPassword("cat's password", srv::argonParams{8, 1, 1}).value, 1).value);
  auto id = srv::findLocalUser(s, "cat").value->account;
  EXPECT_FALSE(srv::anyTotpSeeds(s).value);
  EXPECT_FALSE(srv::totpOf(s, id).value->seed) << "off until turned on";

  // Set-up: a pending seed turns on only when it is still the one shown.
  const std::string seed = srv::totpSeed(), sealed = srv::sealTotpSeed(k, id, seed);
  ASSERT_FALSE(srv::setTotpPending(s, id, sealed));
  EXPECT_TRUE(srv::anyTotpSeeds(s).value) << "a pending seed needs the key file too";
  auto rc = srv::newRecoveryCodes(k, id);
  EXPECT_FALSE(srv::enableTotp(s, id, srv::sealTotpSeed(k, id, seed), 100, rc.hashes).value)
      << "another tab's set-up";
  ASSERT_TRUE(srv::enableTotp(s, id, sealed, 100, rc.hashes).value);
  auto t = srv::totpOf(s, id).value;
  ASSERT_TRUE(t && t->seed);
  EXPECT_EQ(srv::openTotpSeed(k, id, *t->seed), seed);
  EXPECT_FALSE(t->pending);
  EXPECT_EQ(t->lastStep, 100) << "the confirming code is spent";
  EXPECT_EQ(srv::recoveryCodesLeft(s, id).value, srv::kRecoveryCodes);

  // A step only moves forward.
  for (auto [step, ok] : {std::pair{100, false}, {99, false}, {101, true}, {101, false}, {105, true}, {103, false}})
    EXPECT_EQ(srv::spendTotpStep(s, id, step).value, ok) << step;

  // What the user types: the app's code at a time of the window, once; a
  // recovery code, once, in any of its forgiving spellings.
  const std::int64_t at = 200 * srv::kTotpStepSeconds + 3;
  std::string code = srv::totpCode(seed, 200);
  EXPECT_TRUE(srv::spendSecondCode(s, k, id, code.substr(0, 3) + " " + code.substr(3), at).value);
  EXPECT_FALSE(srv::spendSecondCode(s, k, id, code, at).value) << "used";
  EXPECT_FALSE(srv::spendSecondCode(s, k, id, srv::totpCode(seed, 199), at).value) << "before the used one";
  EXPECT_FALSE(srv::spendSecondCode(s, k, id, srv::totpCode(seed, 210), at).value) << "outside the window";
  std::string upper = rc.codes[0];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(srv::spendSecondCode(s, k, id, upper, at).value);
  EXPECT_FALSE(srv::spendSecondCode(s, k, id, rc.codes[0], at).value) << "a recovery code is good once";
  EXPECT_FALSE(srv::spendSecondCode(s, k, id, "not a code", at).value);
  EXPECT_EQ(srv::recoveryCodesLeft(s, id).value, srv::kRecoveryCodes - 1);
  auto other = srv::sealKey::fromBytes(std::string(32, '\x08'));
  EXPECT_TRUE(srv::spendSecondCode(s, other, id, srv::totpCode(seed, 201), at).err)
      << "another key file is a fault for the operator, not a wrong code";

  // Races: posts of one code at once, one wins.
  EXPECT_EQ(racing(8, [&] { return srv::spendTotpStep(s, id, 300).value; }), 1);
  std::string h = srv::recoveryHash(k, id, rc.codes[1]);
  EXPECT_EQ(racing(8, [&] { return srv::spendRecoveryCode(s, id, h).value; }), 1);
  EXPECT_EQ(racing(8, [&] { return srv::spendSecondCode(s, k, id, srv::totpCode(seed, 400), 400 * 30).value; }), 1);

  // New codes replace the old.
  auto fresh = srv::newRecoveryCodes(k, id);
  ASSERT_FALSE(srv::replaceRecoveryCodes(s, id, fresh.hashes));
  EXPECT_FALSE(srv::spendSecondCode(s, k, id, rc.codes[2], at).value);
  EXPECT_TRUE(srv::spendSecondCode(s, k, id, fresh.codes[2], at).value);

  // Half-done sign-ins and the account page's sessions run out.
  ASSERT_FALSE(srv::putSecondStep(s, "step1", srv::secondStep{id, "cat"}, 1000));
  EXPECT_EQ(srv::secondStepOf(s, "step1", 999).value->name, "cat");
  EXPECT_FALSE(srv::secondStepOf(s, "step1", 1000).value);
  ASSERT_FALSE(srv::putAccountSession(s, "sess1", id, 1000));
  ASSERT_FALSE(srv::putAccountSession(s, "sess2", id, 1000));
  EXPECT_EQ(srv::accountSession(s, "sess1", 999).value, id);
  EXPECT_FALSE(srv::accountSession(s, "sess1", 1000).value);

  // Signing out everywhere: every live token of the account, no other's,
  // and every page session.
  auto someone = s.upsertAccount("https://accounts.google.com", "g-2", "dan@example.com", "Dan", 1).value;
  ASSERT_FALSE(s.putToken("cat-t1", id, "PC", 10));
  ASSERT_FALSE(s.putToken("cat-t2", id, "PC", 10));
  ASSERT_FALSE(s.putToken("dan-t1", someone.id, "PC", 10));
  EXPECT_EQ(srv::signOutEverywhere(s, id, 20).value, 2);
  EXPECT_FALSE(s.tokenAccount("cat-t1").value);
  EXPECT_FALSE(s.tokenAccount("cat-t2").value);
  EXPECT_TRUE(s.tokenAccount("dan-t1").value);
  EXPECT_FALSE(srv::accountSession(s, "sess2", 500).value);

  // "user totp-reset": the password alone again, on the same database.
  auto r = runUser({"totp-reset", "CAT", "-db", dbURL});
  EXPECT_EQ(r.status, 0) << r.err;
  t = srv::totpOf(s, id).value;
  EXPECT_FALSE(t->seed);
  EXPECT_EQ(t->lastStep, -1);
  EXPECT_EQ(srv::recoveryCodesLeft(s, id).value, 0);
  EXPECT_FALSE(srv::anyTotpSeeds(s).value);
  EXPECT_FALSE(srv::spendSecondCode(s, k, id, fresh.codes[3], at).value);
  // A removed user leaves no codes or page sessions behind.
  ASSERT_FALSE(srv::replaceRecoveryCodes(s, id, fresh.hashes));
  ASSERT_FALSE(srv::putAccountSession(s, "sess3", id, 1000));
  ASSERT_TRUE(srv::deleteLocalUser(s, "cat", 30).value);
  EXPECT_EQ(srv::recoveryCodesLeft(s, id).value, 0);
  EXPECT_FALSE(srv::accountSession(s, "sess3", 500).value);
  auto none = runUser({"totp-reset", "nobody", "-db", dbURL});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("there is no user \"nobody\""), std::string::npos) << none.err;
}

}  // namespace yarvo::test
