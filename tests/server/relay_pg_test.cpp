// A room's first owner holds it on PostgreSQL too, also when several
// instances see its first registrations at once, and the rooms' bounds and
// tombstones hold there as on SQLite.
#include <thread>

#include "pg_server.h"
#include "room_cases.h"
#include "server/store.h"

namespace yarvo::test {
namespace {

TEST(RelayRoomsPG, FirstOwnerHolds) {
  pgServer pg;
  ASSERT_TRUE(pg.ok()) << "PostgreSQL did not start (see pg.sh's output above)";
  std::string url = pg.freshDB("rooms");
  auto s = srv::openStore(url);
  ASSERT_FALSE(s.err) << s.err.message();
  roomStoreRules(s.value->db());

  // Four instances, four would-be owners, one room: one of them holds it.
  // One owner on four instances at once: its bound holds (two of four).
  std::vector<srv::roomClaim> got(4), same(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      auto own = srv::openStore(url);
      if (own.err) return;
      got[i] = srv::claimRoom(own.value->db(), "r3", "acct:" + std::to_string(10 + i), false, "x", 5, 50).value;
      same[i] = srv::claimRoom(own.value->db(), "s" + std::to_string(i), "acct:20", false, "y", 5, 2).value;
      own.value->close();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), srv::roomClaim::ok), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), srv::roomClaim::taken), 3);
  EXPECT_EQ(std::count(same.begin(), same.end(), srv::roomClaim::ok), 2);
  EXPECT_EQ(std::count(same.begin(), same.end(), srv::roomClaim::full), 2);
  s.value->close();

  std::string old = pg.freshDB("oldrooms");
  auto raw = srv::openPostgres(old, 1);
  ASSERT_FALSE(raw.err) << raw.err.message();
  roomMigration(*raw.value, [&] { return srv::openStore(old); });
  raw.value->close();
}

}  // namespace
}  // namespace yarvo::test
