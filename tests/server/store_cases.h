#pragma once
// The store's rules, written once and run on each engine (SQLite in
// test_server, a real PostgreSQL in test_server_pg).
#include <gtest/gtest.h>

#include "server/store.h"

namespace yarvo::test {

inline void storeRules(srv::Store& s) {
  using srv::pendingSignin;
  // Migrations run again at every start and must find nothing to do.
  ASSERT_FALSE(s.migrate());
  ASSERT_FALSE(s.migrate());
  EXPECT_EQ(s.schemaVersion(), 9);

  // A pending sign-in is good for one callback and only until it expires.
  pendingSignin p{"st1", std::string(64, 'c'), 5000, "Ann's \"PC\"; DROP TABLE accounts; --", "n", "v", 1000,
                  std::string(32, 'b')};
  ASSERT_FALSE(s.putPending(p));
  auto t1 = s.takePending("st1", 999);
  ASSERT_FALSE(t1.err);
  ASSERT_TRUE(t1.value);
  EXPECT_EQ(t1.value->device, p.device);  // quotes and SQL travel as data
  EXPECT_EQ(t1.value->port, 5000);
  EXPECT_EQ(t1.value->cb, p.cb);
  EXPECT_FALSE(s.takePending("st1", 999).value);
  ASSERT_FALSE(s.putPending(pendingSignin{"st2", "c", 5000, "", "n", "v", 1000, ""}));
  EXPECT_FALSE(s.takePending("st2", 1000).value) << "expired";
  EXPECT_FALSE(s.takePending("st2", 10).value) << "an expired take still spends it";

  // Accounts are keyed by (issuer, sub), never by e-mail.
  auto a = s.upsertAccount("iss-A", "sub-1", "ann@example.com", "Ann", 1);
  auto b = s.upsertAccount("iss-B", "sub-1", "ann@example.com", "Ann", 1);
  auto c = s.upsertAccount("iss-A", "sub-2", "ann@example.com", "Ann", 1);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  ASSERT_FALSE(c.err);
  EXPECT_NE(a.value.id, b.value.id);
  EXPECT_NE(a.value.id, c.value.id);
  auto again = s.upsertAccount("iss-A", "sub-1", "", "Ann B", 2);
  EXPECT_EQ(again.value.id, a.value.id);
  EXPECT_EQ(again.value.email, "ann@example.com") << "an unverified sign-in keeps the verified e-mail";
  EXPECT_EQ(again.value.name, "Ann B");
  auto moved = s.upsertAccount("iss-A", "sub-1", "ann@new.example", "Ann B", 3);
  EXPECT_EQ(moved.value.email, "ann@new.example");

  // A code is spent by the first look at it.
  ASSERT_FALSE(s.putCode("code1", srv::signinCode{a.value.id, "ch", "PC", 500}));
  auto sp = s.spendCode("code1");
  ASSERT_TRUE(sp.value);
  EXPECT_EQ(sp.value->challenge, "ch");
  EXPECT_EQ(sp.value->expires, 500);
  EXPECT_FALSE(s.spendCode("code1").value);
  EXPECT_TRUE(s.putCode("code2", srv::signinCode{999999, "ch", "PC", 500})) << "code of no account";

  // Tokens: live until revoked, revoked once.
  ASSERT_FALSE(s.putToken("tok1", a.value.id, "PC", 10));
  auto ta = s.tokenAccount("tok1");
  ASSERT_TRUE(ta.value);
  EXPECT_EQ(ta.value->id, a.value.id);
  EXPECT_EQ(ta.value->email, "ann@new.example");
  EXPECT_FALSE(s.tokenAccount("tok2").value);
  EXPECT_TRUE(s.revokeToken("tok1", 11).value);
  EXPECT_FALSE(s.revokeToken("tok1", 12).value);
  EXPECT_FALSE(s.tokenAccount("tok1").value);
  EXPECT_TRUE(s.putToken("tok1", a.value.id, "PC", 13)) << "a token hash is never reused";

  // Network keys run out; purge drops what has run out and nothing else.
  ASSERT_FALSE(s.putAuthKey("key1", a.value.id, 100));
  ASSERT_FALSE(s.putAuthKey("key2", a.value.id, 300));
  EXPECT_TRUE(s.authKey("key1", 99).value);
  EXPECT_FALSE(s.authKey("key1", 100).value);
  ASSERT_FALSE(s.putPending(pendingSignin{"st3", "c", 5000, "", "n", "v", 200, ""}));
  ASSERT_FALSE(s.putCode("code3", srv::signinCode{a.value.id, "ch", "PC", 200}));
  ASSERT_FALSE(s.purge(250));
  EXPECT_TRUE(s.authKey("key2", 250).value);
  EXPECT_FALSE(s.authKey("key1", 0).value) << "purged";
  EXPECT_FALSE(s.spendCode("code3").value) << "purged";
  EXPECT_FALSE(s.takePending("st3", 0).value) << "purged";
}

}  // namespace yarvo::test
