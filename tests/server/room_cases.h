#pragma once
// The relay rooms' rules in the store, written once and run on each engine
// (SQLite in test_server_relay, a real PostgreSQL in test_server_pg).
#include <gtest/gtest.h>

#include "server/relay_rooms.h"

namespace yarvo::test {

// What the store holds of a room: "" when no row, else "owner fresh tomb".
inline std::string roomRow(srv::sqlDB& db, const std::string& room) {
  auto r = db.query("SELECT owner, fresh, tomb FROM relay_rooms WHERE room = $1", {room});
  if (r.err || r.value.empty()) return r.err ? r.err.message() : "";
  return r.value[0][0].value_or("") + " " + r.value[0][1].value_or("") + " " + r.value[0][2].value_or("");
}

inline void roomStoreRules(srv::sqlDB& db) {
  using srv::roomClaim;
  auto claim = [&](const std::string& room, const std::string& owner, bool fresh, const std::string& reg,
                   std::int64_t now, int max = 3) { return srv::claimRoom(db, room, owner, fresh, reg, now, max).value; };

  // The first owner holds a room; the claimed bound counts new names only.
  EXPECT_EQ(claim("k1", "acct:1", false, "a", 100), roomClaim::ok);
  EXPECT_EQ(claim("k1", "acct:2", false, "b", 100), roomClaim::taken);
  EXPECT_EQ(claim("k2", "acct:1", false, "c", 100), roomClaim::ok);
  EXPECT_EQ(claim("f1", "acct:1", true, "d", 100), roomClaim::ok);
  EXPECT_EQ(claim("k3", "acct:1", false, "e", 100), roomClaim::full);
  EXPECT_EQ(roomRow(db, "k3"), "");
  EXPECT_EQ(claim("k1", "acct:1", false, "f", 100), roomClaim::ok) << "a registration of a held room is no claim";
  EXPECT_EQ(claim("k3", "acct:2", false, "g", 100), roomClaim::ok) << "another owner counts its own";

  // A fresh room goes with its registration's link, not with an older
  // registration's that a newer one replaced.
  EXPECT_EQ(claim("f1", "acct:1", true, "d2", 110), roomClaim::ok);
  ASSERT_FALSE(srv::releaseRoom(db, "f1", "acct:1", "d", 120));
  EXPECT_EQ(roomRow(db, "f1"), "acct:1 1 0");
  ASSERT_FALSE(srv::releaseRoom(db, "f1", "acct:1", "d2", 130));
  EXPECT_EQ(roomRow(db, "f1"), "");
  EXPECT_EQ(claim("f1", "acct:2", false, "h", 140), roomClaim::ok) << "a released name is anybody's";
  // A kept room stays with its link gone; a room registered once as kept
  // stays kept.
  ASSERT_FALSE(srv::releaseRoom(db, "k1", "acct:1", "f", 150));
  EXPECT_EQ(roomRow(db, "k1"), "acct:1 0 0");
  EXPECT_EQ(claim("f1", "acct:2", true, "i", 160), roomClaim::ok);
  ASSERT_FALSE(srv::releaseRoom(db, "f1", "acct:2", "i", 170));
  EXPECT_EQ(roomRow(db, "f1"), "acct:2 0 0");

  // Unused rooms: a kept one (k2, last seen at 100) becomes a tombstone,
  // a fresh one left behind (say by a crash) goes; k1 (seen at 150) stays.
  EXPECT_EQ(claim("f2", "acct:3", true, "j", 100), roomClaim::ok);
  auto swept = srv::sweepRooms(db, 120, 1);  // a batch of one: several statements
  ASSERT_FALSE(swept.err) << swept.err.message();
  EXPECT_EQ(swept.value, 3);  // k2, k3 (acct:2, seen at 100) and f2
  EXPECT_EQ(roomRow(db, "k2"), "acct:1 0 1");
  EXPECT_EQ(roomRow(db, "f2"), "");
  EXPECT_EQ(roomRow(db, "k1"), "acct:1 0 0");
  // A tombstone is nobody else's and no longer counts for its owner, who
  // may have it back (then it counts again).
  EXPECT_EQ(claim("k2", "acct:2", false, "k", 200), roomClaim::taken);
  EXPECT_EQ(claim("k4", "acct:1", false, "l", 200), roomClaim::ok);
  EXPECT_EQ(claim("k2", "acct:1", false, "m", 200), roomClaim::ok);
  EXPECT_EQ(roomRow(db, "k2"), "acct:1 0 0");
  EXPECT_EQ(claim("k5", "acct:1", false, "n", 200), roomClaim::full);
}

// A database whose rooms were claimed before rooms could go unused: they
// stay their owners', kept, and get the whole unused time from the
// migration on. `raw` holds only what the older schema had of the rooms.
template <class Open>
void roomMigration(srv::sqlDB& raw, Open openStore) {
  for (const char* s : {"CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)",
                        "INSERT INTO schema_migrations (version) VALUES (1), (2), (3), (4), (5)",
                        "CREATE TABLE relay_rooms (room TEXT PRIMARY KEY, owner TEXT NOT NULL, created BIGINT NOT NULL)",
                        "INSERT INTO relay_rooms (room, owner, created) VALUES ('old', 'acct:1', 5)",
                        // Of the other tables, what later migrations change.
                        "CREATE TABLE coord_nodes (node_key TEXT PRIMARY KEY)"})
    ASSERT_FALSE(raw.query(s).err) << s;
  auto st = openStore();
  ASSERT_FALSE(st.err) << st.err.message();
  auto& db = st.value->db();
  EXPECT_EQ(st.value->schemaVersion(), 9);
  EXPECT_EQ(roomRow(db, "old"), "acct:1 0 0");
  auto seen = db.query("SELECT seen FROM relay_rooms WHERE room = 'old'");
  ASSERT_FALSE(seen.err);
  EXPECT_GT(std::stoll(seen.value[0][0].value_or("0")), std::int64_t{1'700'000'000'000});
  EXPECT_EQ(srv::claimRoom(db, "old", "acct:2", false, "a", 10, 50).value, srv::roomClaim::taken);
  EXPECT_EQ(srv::claimRoom(db, "old", "acct:1", true, "b", 10, 50).value, srv::roomClaim::ok);
  ASSERT_FALSE(srv::releaseRoom(db, "old", "acct:1", "b", 20));
  EXPECT_EQ(roomRow(db, "old"), "acct:1 0 0") << "its first registrations said nothing: kept";
  st.value->close();
}

}  // namespace yarvo::test
