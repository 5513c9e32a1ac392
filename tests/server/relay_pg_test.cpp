// A room's first owner holds it on PostgreSQL too, also when several
// instances see its first registrations at once.
#include <thread>

#include "pg_server.h"
#include "server/relay_state.h"

namespace yarvo::test {
namespace {

TEST(RelayRoomsPG, FirstOwnerHolds) {
  pgServer pg;
  ASSERT_TRUE(pg.ok()) << "PostgreSQL did not start (see pg.sh's output above)";
  std::string url = pg.freshDB("rooms");
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err) << s.err.message();
  auto& db = s.value->db();
  EXPECT_EQ(srv::claimRoom(db, "r1", "acct:1", 1).value, "acct:1");
  EXPECT_EQ(srv::claimRoom(db, "r1", "acct:2", 2).value, "acct:1");
  EXPECT_EQ(srv::claimRoom(db, "r1", "acct:1", 3).value, "acct:1");
  EXPECT_EQ(srv::claimRoom(db, "r2", "key:ab", 4).value, "key:ab");

  // Four instances, four would-be owners, one room: all agree on one.
  std::vector<std::string> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      auto own = srv::openStore(url);
      if (own.err) return;
      got[i] = srv::claimRoom(own.value->db(), "r3", "acct:" + std::to_string(10 + i), 5).value;
      own.value->close();
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(got[0].empty());
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  s.value->close();
}

}  // namespace
}  // namespace yarvo::test
