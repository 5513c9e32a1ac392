#pragma once
// Sign-up links and open sign-up on each engine (SQLite in test_server, a
// real PostgreSQL in test_server_pg): the store's rules, posts that arrive
// together, and "user invite" / "user invites" on the same database.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "local_cases.h"
#include "server/invites.h"

namespace yarvo::test {

inline srv::signupAsk askFor(const std::string& name, const std::string& token, std::int64_t now,
                             const std::string& group = "") {
  srv::signupAsk a;
  a.name = name;
  a.hash = "$argon2id$stand-in";
  a.token = token;
  a.group = group;
  a.now = now;
  return a;
}

inline void inviteRules(srv::Store& s) {
  using O = srv::signupOutcome;
  const std::int64_t day = 24LL * 60 * 60 * 1000, t0 = 1'000'000'000'000;
  auto a = srv::createInvite(s, t0, 7 * day);
  ASSERT_FALSE(a.err) << a.err.message();
  EXPECT_TRUE(srv::isLowerHex(a.value.token, 32));
  auto b = srv::createInvite(s, t0 + 1, 7 * day);
  auto c = srv::createInvite(s, t0 + 2, day);
  ASSERT_FALSE(b.err || c.err);
  EXPECT_NE(a.value.token, b.value.token);
  auto open = srv::pendingInvites(s, t0 + 10);
  ASSERT_EQ(open.value.size(), 3u);
  EXPECT_EQ(open.value[0].id, a.value.row.id);
  EXPECT_EQ(open.value[0].expires, t0 + 7 * day);
  auto raw = s.db().query("SELECT token_hash FROM local_invites");
  for (const auto& row : raw.value) EXPECT_NE(*row[0], a.value.token) << "only a hash is stored";

  // A check alone spends nothing; the real post spends the invitation and
  // makes the user, whose account is as "user add" makes it.
  EXPECT_EQ(srv::signUp(s, askFor("ann", a.value.token, t0 + 20), false).value.outcome, O::made);
  EXPECT_TRUE(srv::findInvite(s, a.value.token, t0 + 20).value);
  auto made = srv::signUp(s, askFor("ann", a.value.token, t0 + 20), true);
  ASSERT_FALSE(made.err) << made.err.message();
  EXPECT_EQ(made.value.outcome, O::made);
  EXPECT_EQ(made.value.invite, a.value.row.id);
  auto ann = srv::findLocalUser(s, "ann").value;
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->account, made.value.account);
  EXPECT_EQ(s.accountByID(ann->account).value.email, "ann");
  EXPECT_EQ(srv::signUp(s, askFor("ann2", a.value.token, t0 + 30), true).value.outcome, O::inviteSpent)
      << "used once";
  EXPECT_FALSE(srv::findInvite(s, a.value.token, t0 + 30).value);

  // A taken name, in any case "user add" would call the same, leaves the
  // invitation unspent and the user alone.
  ASSERT_TRUE(srv::addLocalUser(s, "bob", "$argon2id$bob's", t0).value);
  EXPECT_EQ(srv::signUp(s, askFor("bob", b.value.token, t0 + 40), true).value.outcome, O::nameTaken);
  EXPECT_EQ(srv::findLocalUser(s, "bob").value->hash, "$argon2id$bob's");
  EXPECT_TRUE(srv::findInvite(s, b.value.token, t0 + 40).value) << "still open";

  // Expiry and revocation.
  EXPECT_EQ(srv::signUp(s, askFor("carol", c.value.token, t0 + 2 + day), true).value.outcome, O::inviteSpent);
  EXPECT_FALSE(srv::revokeInvite(s, c.value.row.id, t0 + 2 + day).value) << "expired: nothing to withdraw";
  EXPECT_TRUE(srv::revokeInvite(s, b.value.row.id, t0 + 50).value);
  EXPECT_FALSE(srv::revokeInvite(s, b.value.row.id, t0 + 51).value);
  EXPECT_FALSE(srv::revokeInvite(s, a.value.row.id, t0 + 51).value) << "used: nothing to withdraw";
  EXPECT_EQ(srv::signUp(s, askFor("dave", b.value.token, t0 + 60), true).value.outcome, O::inviteSpent);
  EXPECT_TRUE(srv::pendingInvites(s, t0 + 2 + day).value.empty());
  EXPECT_FALSE(srv::findLocalUser(s, "carol").value);
  EXPECT_FALSE(srv::findLocalUser(s, "dave").value);
  EXPECT_EQ(srv::signUp(s, askFor("erin", std::string(32, 'a'), t0), true).value.outcome, O::inviteSpent);
}

// Open sign-up: a few a day per address group and a cap for the server,
// both over the last 24 hours.
inline void openSignupRules(srv::Store& s) {
  using O = srv::signupOutcome;
  const std::int64_t day = 24LL * 60 * 60 * 1000, t0 = 2'000'000'000'000;
  auto ask = [&](const std::string& name, const std::string& group, std::int64_t now) {
    auto a = askFor(name, "", now, group);
    a.groupPerDay = 2;
    a.perDay = 3;
    return a;
  };
  EXPECT_EQ(srv::signUp(s, ask("o1", "198.51.100.1", t0), true).value.outcome, O::made);
  EXPECT_EQ(srv::signUp(s, ask("o2", "198.51.100.1", t0 + 1), true).value.outcome, O::made);
  EXPECT_EQ(srv::signUp(s, ask("o3", "198.51.100.1", t0 + 2), false).value.outcome, O::groupFull);
  EXPECT_EQ(srv::signUp(s, ask("o3", "198.51.100.1", t0 + 2), true).value.outcome, O::groupFull);
  EXPECT_EQ(srv::signUp(s, ask("o3", "203.0.113.9", t0 + 3), true).value.outcome, O::made) << "another network";
  EXPECT_EQ(srv::signUp(s, ask("o4", "192.0.2.77", t0 + 4), true).value.outcome, O::serverFull);
  EXPECT_EQ(srv::signUp(s, ask("o1", "192.0.2.77", t0 + 1 + day), true).value.outcome, O::nameTaken);
  EXPECT_EQ(srv::signUp(s, ask("o4", "192.0.2.77", t0 + 1 + day), true).value.outcome, O::made)
      << "a day later the first one no longer counts";
  EXPECT_FALSE(srv::findLocalUser(s, "o5").value);
}

// Two posts of one invitation at once, and many open sign-ups at once
// against the cap: each on a connection of its own (PostgreSQL) or the
// one shared connection (SQLite).
inline void signupRaces(const std::function<std::shared_ptr<srv::Store>()>& open) {
  using O = srv::signupOutcome;
  auto first = open();
  ASSERT_TRUE(first);
  const std::int64_t t0 = 3'000'000'000'000;  // after the other cases' sign-ups
  for (int round = 0; round < 5; ++round) {
    auto inv = srv::createInvite(*first, t0, 60000);
    ASSERT_FALSE(inv.err);
    std::vector<std::shared_ptr<srv::Store>> stores = {open(), open()};
    std::atomic<int> made{0}, spent{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] {
        auto r = srv::signUp(*stores[i], askFor("race" + std::to_string(round) + "-" + std::to_string(i),
                                                 inv.value.token, t0 + 1),
                             true);
        if (r.err) ADD_FAILURE() << r.err.message();
        if (r.value.outcome == O::made) ++made;
        if (r.value.outcome == O::inviteSpent) ++spent;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(made.load(), 1) << "round " << round;
    EXPECT_EQ(spent.load(), 1) << "round " << round;
  }
  std::vector<std::shared_ptr<srv::Store>> stores;
  for (int i = 0; i < 6; ++i) stores.push_back(open());
  std::atomic<int> made{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      auto a = askFor("crowd" + std::to_string(i), "", t0 + 2, "10.9.0." + std::to_string(i));
      a.perDay = 4;
      auto r = srv::signUp(*stores[static_cast<std::size_t>(i)], a, true);
      if (r.err) ADD_FAILURE() << r.err.message();
      if (r.value.outcome == O::made) ++made;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 4) << "the cap holds for posts that arrive together";
}

// "user invite" prints the link on the URL the server last ran with (or
// -public-url), "user invites" lists it, "-revoke" withdraws it.
inline void inviteCommands(srv::Store& s, const std::string& dbURL) {
  std::vector<std::string> db = {"-db", dbURL};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), db.begin(), db.end());
    return a;
  };
  auto none = runUser(with({"invite"}));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("user invite: this server's address is not known yet", 0), 0u) << none.err;
  ASSERT_FALSE(srv::recordPublicURL(s, "https://yarvo.example"));
  ASSERT_FALSE(srv::recordPublicURL(s, "https://yarvo.example.net"));
  auto inv = runUser(with({"invite"}));
  EXPECT_EQ(inv.status, 0) << inv.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(inv.out, m, std::regex("https://yarvo\\.example\\.net/r/acct/signup\\?invite=([0-9a-f]{32})\n")))
      << inv.out;
  std::string token = m[1];
  EXPECT_TRUE(std::regex_search(inv.err, m, std::regex("^invitation ([0-9]+): one new user, until "))) << inv.err;
  std::string id = m[1];
  auto found = srv::findInvite(s, token, srv::wallMillis());
  ASSERT_TRUE(found.value);
  EXPECT_NEAR(static_cast<double>(found.value->expires - found.value->created), 7.0 * 24 * 3600 * 1000, 1);
  auto two = runUser(with({"invite", "-days", "2", "-public-url", "http://127.0.0.1:7480/"}));
  EXPECT_EQ(two.out.rfind("http://127.0.0.1:7480/r/acct/signup?invite=", 0), 0u) << two.out;
  auto list = runUser(with({"invites"}));
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(std::regex_match(list.out, std::regex(id + "\tmade [0-9-]+ [0-9:]+ UTC\tvalid until [0-9-]+ [0-9:]+ UTC\n"
                                                    "[0-9]+\tmade .*\n")))
      << list.out;
  auto rv = runUser(with({"invite", "-revoke", id}));
  EXPECT_EQ(rv.status, 0) << rv.err;
  EXPECT_EQ(rv.out, "invitation " + id + " withdrawn\n");
  EXPECT_EQ(runUser(with({"invite", "-revoke", id})).status, 1);
  EXPECT_FALSE(srv::findInvite(s, token, srv::wallMillis()).value);
  EXPECT_EQ(runUser(with({"invites"})).out.find(id + "\t"), std::string::npos);
  for (auto bad : {std::vector<std::string>{"invite", "-days", "0"}, {"invite", "-days", "x"}, {"invite", "bob"},
                   {"invite", "-revoke", "-1"}})
    EXPECT_EQ(runUser(with(bad)).status, 2) << bad[1];
}

}  // namespace yarvo::test
