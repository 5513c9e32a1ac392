#pragma once
// The server's own accounts on each engine (SQLite in test_server, a real
// PostgreSQL in test_server_pg): the store's rules and the user commands,
// which work on the same database through its URL.
#include <gtest/gtest.h>

#include <sstream>

#include "server/coord_store.h"
#include "server/local.h"
#include "server/user_cmd.h"

namespace yarvo::test {

struct userRun {
  int status;
  std::string out, err;
};

// One "yarvo-server user ..." with stdin as given and no terminal.
inline userRun runUser(std::vector<std::string> args, const std::string& stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  srv::userIO io{in, out, err, [](const std::string&, std::string&) { return false; }, srv::argonParams{8, 1, 1}};
  int st = srv::runUserCommand(args, io);
  return {st, out.str(), err.str()};
}

inline void localUserRules(srv::Store& s, const std::string& dbURL) {
  srv::argonParams fast{8, 1, 1};
  auto h = srv::hashPassword("first password", fast);
  ASSERT_FALSE(h.err);
  EXPECT_TRUE(srv::checkPassword("first password", h.value));
  EXPECT_FALSE(srv::checkPassword("first passwore", h.value));
  EXPECT_FALSE(srv::checkPassword("first password", "$argon2i$" + h.value.substr(10))) << "only Argon2id";
  EXPECT_NE(srv::hashPassword("first password", fast).value, h.value) << "a fresh salt each time";

  // A local account is its own account, never the OpenID one of the same
  // e-mail; the name stands in for its e-mail.
  auto oidc = s.upsertAccount("https://accounts.google.com", "g-1", "ann@example.com", "Ann", 1);
  ASSERT_FALSE(oidc.err);
  ASSERT_TRUE(srv::addLocalUser(s, "ann@example.com", h.value, 5).value);
  EXPECT_FALSE(srv::addLocalUser(s, "ann@example.com", h.value, 6).value) << "taken";
  auto u = srv::findLocalUser(s, "ann@example.com");
  ASSERT_TRUE(u.value);
  EXPECT_NE(u.value->account, oidc.value.id);
  EXPECT_EQ(s.accountByID(u.value->account).value.email, "ann@example.com");
  EXPECT_FALSE(srv::findLocalUser(s, "bob").value);
  EXPECT_EQ(srv::localUserCount(s).value, 1);

  // Deleting ends the account's tokens, keys and codes, and no other's.
  std::int64_t id = u.value->account;
  ASSERT_FALSE(s.putToken("lt1", id, "PC", 10));
  ASSERT_FALSE(s.putToken("ot1", oidc.value.id, "PC", 10));
  ASSERT_FALSE(s.putAuthKey("lk1", id, 1000));
  ASSERT_FALSE(s.putAuthKey("ok1", oidc.value.id, 1000));
  ASSERT_FALSE(s.putCode("lc1", srv::signinCode{id, "ch", "PC", 1000}));
  auto del = srv::deleteLocalUser(s, "ann@example.com", 20);
  ASSERT_FALSE(del.err);
  EXPECT_EQ(del.value, id);
  EXPECT_FALSE(s.tokenAccount("lt1").value);
  EXPECT_FALSE(s.authKey("lk1", 0).value);
  EXPECT_FALSE(s.spendCode("lc1").value);
  EXPECT_TRUE(s.tokenAccount("ot1").value);
  EXPECT_TRUE(s.authKey("ok1", 0).value);
  EXPECT_FALSE(srv::deleteLocalUser(s, "ann@example.com", 21).value) << "gone already";
  // The name again is a new account that inherits nothing.
  ASSERT_TRUE(srv::addLocalUser(s, "ann@example.com", h.value, 30).value);
  EXPECT_NE(srv::findLocalUser(s, "ann@example.com").value->account, id);
  ASSERT_TRUE(srv::deleteLocalUser(s, "ann@example.com", 31).value);

  // The commands, on the same database through its URL.
  std::vector<std::string> db = {"-db", dbURL};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), db.begin(), db.end());
    return a;
  };
  auto add = runUser(with({"add", "Carol", "-password-stdin"}), "carol's password\n");
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added user carol\n");
  auto c = srv::findLocalUser(s, "carol");
  ASSERT_TRUE(c.value) << "names are kept in lower case";
  EXPECT_TRUE(srv::checkPassword("carol's password", c.value->hash));
  EXPECT_EQ(runUser(with({"add", "carol", "-password-stdin"}), "another password\n").err,
            "user add: there is a user \"carol\" already\n");
  struct refused {
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string err;  // the start of what it says
  };
  for (const auto& r : std::vector<refused>{
           {{"add", "dave", "-password-stdin"}, "short\n", 1, "user add: A password has at least 8 characters."},
           {{"add", "dave"}, "", 2, "user add: no terminal to ask for the password on"},
           {{"add", "da ve", "-password-stdin"}, "long enough\n", 2, "user add: \"da ve\": A user name has only"},
           {{"passwd", "dave", "-password-stdin"}, "long enough\n", 1, "user passwd: there is no user \"dave\""},
           {{"del", "dave"}, "", 1, "user del: there is no user \"dave\""},
           {{"frob"}, "", 2, "user: unknown command \"frob\""},
           {{"del"}, "", 2, "user del: which user?"},
       }) {
    SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
    auto got = runUser(with(r.args), r.in);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.err.rfind(r.err, 0), 0u) << got.err;
  }
  EXPECT_FALSE(srv::findLocalUser(s, "dave").value);

  auto pw = runUser(with({"passwd", "CAROL", "-password-stdin"}), "carol's new one\r\n");
  EXPECT_EQ(pw.status, 0) << pw.err;
  c = srv::findLocalUser(s, "carol");
  EXPECT_TRUE(srv::checkPassword("carol's new one", c.value->hash)) << "a CR before the newline is not the password's";
  ASSERT_EQ(runUser(with({"add", "bob", "-password-stdin"}), "bob's password\n").status, 0);
  auto list = runUser(with({"list"}));
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("bob\tadded "), std::string::npos) << list.out;
  EXPECT_LT(list.out.find("bob\t"), list.out.find("carol\t")) << list.out;

  std::int64_t carol = c.value->account;
  ASSERT_FALSE(s.putToken("ct1", carol, "PC", 10));
  ASSERT_FALSE(s.putAuthKey("ck1", carol, srv::wallMillis() + 60000));
  // Carol's PC and Bob's, each in the other's peer set.
  srv::coordStore cs(std::shared_ptr<srv::Store>(&s, [](srv::Store*) {}));
  std::string carolKey(64, 'c'), bobKey(64, 'b');
  ASSERT_FALSE(cs.registerByAccount(carolKey, "yarvo-100000001", carol, "carol-node", 10).err);
  auto bob = srv::findLocalUser(s, "bob").value;
  ASSERT_FALSE(cs.registerByAccount(bobKey, "yarvo-100000002", bob->account, "bob-node", 10).err);
  ASSERT_FALSE(cs.link(bobKey, carolKey, 10));
  auto rm = runUser(with({"del", "carol"}));
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed user carol; its PCs are signed out\n");
  EXPECT_FALSE(s.tokenAccount("ct1").value) << "the user's token revoked";
  EXPECT_FALSE(s.authKey("ck1", 0).value) << "the user's network key gone";
  EXPECT_FALSE(cs.byToken(srv::sha256Hex("carol-node")).value) << "the PC's node token ends";
  EXPECT_FALSE(cs.byToken("carol-node").value);
  EXPECT_FALSE(cs.byKey(carolKey).value) << "the PC leaves the network";
  EXPECT_TRUE(cs.byKey(bobKey).value) << "another user's PC stays";
  EXPECT_TRUE(cs.peersOf(bobKey).value.empty()) << "and no longer sees it";
  EXPECT_EQ(runUser(with({"list"})).out.find("carol"), std::string::npos);
}

}  // namespace yarvo::test
