#pragma once
// The account's PCs over real HTTP, the same on SQLite and PostgreSQL: a
// node's list holds its account's other PCs only, with what they said of
// themselves; a rename shows; a removal ends the node and keeps its key out.
#include <future>

#include "coord_fixture.h"

namespace yarvo::test {

inline json pcsOf(coordInstance& s, IoFixture& io, const std::string& token) {
  auto r = test::call(io, "GET", s.base + "/pcs", {{"Authorization", "Node " + token}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("pcs", json::array()) : json::array();
}

inline void accountPCsCases(coordInstance& s, IoFixture& io) {
  auto ann = s.account("ann"), bob = s.account("bob");
  auto reg = [&](int i, const std::string& name, std::int64_t acc, json extra) {
    json b = {{"node_key", nodeKey(i)}, {"host_name", name}, {"auth_key", s.authKey(acc)}};
    b.update(extra);
    auto r = s.post(io, "register", b);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("node_token", "") : std::string();
  };
  std::string a = reg(1, "yarvo-111000001", ann, {{"name", "Office"}, {"os", "linux"}});
  std::string b = reg(2, "yarvo-111000002", ann, {{"name", "Laptop\x01 of Ann"}, {"os", "windows"}});
  // An older program says nothing of itself; an unknown system is unknown.
  std::string c = reg(3, "yarvo-111000003", ann, {{"os", "beos"}});
  std::string z = reg(9, "yarvo-999000009", bob, {{"name", "Bob's"}, {"os", "linux"}});

  auto list = pcsOf(s, io, a);
  ASSERT_EQ(list.size(), 2u) << "ann's other PCs, never bob's, never itself: " << list.dump();
  EXPECT_EQ(list[0]["id"], "111000002");
  EXPECT_EQ(list[0]["name"], "Laptop of Ann") << "control characters are dropped";
  EXPECT_EQ(list[0]["os"], "windows");
  EXPECT_EQ(list[0]["online"], false);
  EXPECT_TRUE(list[0]["last_seen"].is_null()) << "never polled: never seen";
  EXPECT_EQ(list[1]["id"], "111000003");
  EXPECT_EQ(list[1]["name"], "");
  EXPECT_EQ(list[1]["os"], "");
  ASSERT_EQ(pcsOf(s, io, z).size(), 0u) << "bob has no other PC";

  // A poll puts B online; when it has been gone a while it is offline,
  // last seen at about its last poll.
  ASSERT_EQ(s.poll(io, b, 0).status, 200);
  list = pcsOf(s, io, a);
  EXPECT_EQ(list[0]["online"], true);
  std::int64_t polled = srv::wallMillis();
  s.skew = 10 * 60 * 1000;
  list = pcsOf(s, io, a);
  EXPECT_EQ(list[0]["online"], false);
  ASSERT_TRUE(list[0]["last_seen"].is_number());
  EXPECT_NEAR(static_cast<double>(list[0]["last_seen"].get<std::int64_t>()), static_cast<double>(polled), 30000.0);
  s.skew = 0;

  // A rename from the program shows in the others' lists; a system once
  // reported stays when a later word leaves it out.
  ASSERT_EQ(s.post(io, "describe", {{"name", "Ann's laptop"}}, b).status, 200);
  list = pcsOf(s, io, a);
  EXPECT_EQ(list[0]["name"], "Ann's laptop");
  EXPECT_EQ(list[0]["os"], "windows");
  EXPECT_EQ(s.post(io, "describe", json::object(), b).status, 400);
  // Names are cut at 64 characters, not bytes.
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
  ASSERT_EQ(s.post(io, "describe", {{"name", accents + "\xc3\xa9x"}}, b).status, 200);
  EXPECT_EQ(pcsOf(s, io, a)[0]["name"], accents);
  ASSERT_EQ(s.post(io, "describe", {{"name", "Ann's laptop"}}, b).status, 200);

  // Removal: only the account's own PCs, never the asking one itself.
  EXPECT_EQ(s.post(io, "remove", {{"host_name", "yarvo-111000002"}}, z).status, 404) << "bob cannot remove ann's PC";
  EXPECT_EQ(s.post(io, "remove", {{"host_name", "yarvo-111000001"}}, a).status, 400);
  EXPECT_EQ(s.post(io, "remove", {{"host_name", "nonsense"}}, a).status, 400);
  // B's poll is waiting when it goes: it ends at once, its token refused.
  auto bv = json::parse(s.poll(io, b, 0).body, nullptr, false)["v"].get<std::int64_t>();
  auto waiting = std::async(std::launch::async, [&] {
    IoFixture io2;
    return s.poll(io2, b, bv);
  });
  ASSERT_EQ(s.post(io, "remove", {{"host_name", "yarvo-111000002"}}, a).status, 200);
  EXPECT_EQ(waiting.get().status, 401);
  list = pcsOf(s, io, a);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], "111000003");
  EXPECT_EQ(s.poll(io, b, 0).status, 401) << "the removed node's token is gone";
  EXPECT_EQ(s.post(io, "remove", {{"host_name", "yarvo-111000002"}}, a).status, 404);

  // Its next start: the account's network key no longer brings that key in.
  auto again = s.post(io, "register", {{"node_key", nodeKey(2)}, {"host_name", "yarvo-111000002"},
                                       {"auth_key", s.authKey(ann)}});
  EXPECT_EQ(again.status, 403) << again.body;
  EXPECT_NE(again.body.find("\"removed\""), std::string::npos) << again.body;
  EXPECT_EQ(pcsOf(s, io, a).size(), 1u);
  // Another account's key is not ann's to refuse.
  EXPECT_EQ(s.post(io, "register", {{"node_key", nodeKey(2)}, {"host_name", "yarvo-999000002"},
                                    {"auth_key", s.authKey(bob)}})
                .status,
            200);
  // A new sign-in there brings a new key: the PC is back under its ID.
  std::string b2 = reg(4, "yarvo-111000002", ann, {{"name", "Laptop"}, {"os", "windows"}});
  EXPECT_FALSE(b2.empty());
  list = pcsOf(s, io, a);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "Laptop");

  EXPECT_EQ(test::call(io, "GET", s.base + "/pcs", {{"Authorization", "Node nothing"}}).status, 401);
  EXPECT_EQ(test::call(io, "POST", s.base + "/pcs", {{"Authorization", "Node " + a}}, "{}").status, 405);
}

}  // namespace yarvo::test
