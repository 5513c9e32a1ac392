#include "server/relay_rooms.h"

namespace yarvo::server {

Result<roomClaim> claimRoom(sqlDB& db, const std::string& room, const std::string& owner, bool fresh,
                            const std::string& reg, std::int64_t now, int claimedMax) {
  roomClaim out = roomClaim::taken;
  std::int64_t f = fresh ? 1 : 0;
  auto err = db.transaction([&](sqlDB& tx) -> Error {
    // One owner's claims on several instances are counted one at a time;
    // SQLite's write lock does that already.
    if (tx.engine() == sqlEngine::postgresql) {
      if (auto r = tx.query("SELECT pg_advisory_xact_lock(7481, hashtext($1))", {owner}); r.err) return r.err;
    }
    auto cur = tx.query("SELECT owner, tomb FROM relay_rooms WHERE room = $1", {room});
    if (cur.err) return cur.err;
    if (!cur.value.empty()) {
      if (cur.value[0][0].value_or("") != owner) return Error::none();
      if (cellNum(cur.value[0][1]) == 0) {
        auto u = tx.query("UPDATE relay_rooms SET seen = $3, reg = $4, fresh = fresh * $5 "
                          "WHERE room = $1 AND owner = $2",
                          {room, owner, now, reg, f});
        if (u.err) return u.err;
        out = roomClaim::ok;
        return Error::none();
      }
    }
    // A new name, or the owner's own tombstone coming back: both count.
    auto n = tx.query("SELECT COUNT(*) FROM relay_rooms WHERE owner = $1 AND tomb = 0", {owner});
    if (n.err) return n.err;
    if (!n.value.empty() && cellNum(n.value[0][0]) >= claimedMax) {
      out = roomClaim::full;
      return Error::none();
    }
    // Another owner's first registration of the same name on another
    // instance may win the race: then nothing comes back.
    auto ins = tx.query(
        "INSERT INTO relay_rooms (room, owner, created, seen, fresh, reg, tomb) VALUES ($1, $2, $3, $3, $4, $5, 0) "
        "ON CONFLICT (room) DO UPDATE SET tomb = 0, seen = excluded.seen, fresh = excluded.fresh, reg = excluded.reg "
        "WHERE relay_rooms.owner = excluded.owner RETURNING owner",
        {room, owner, now, f, reg});
    if (ins.err) return ins.err;
    if (!ins.value.empty()) out = roomClaim::ok;
    return Error::none();
  });
  if (err) return {roomClaim::taken, err};
  return {out, Error::none()};
}

Error releaseRoom(sqlDB& db, const std::string& room, const std::string& owner, const std::string& reg,
                  std::int64_t now) {
  auto d = db.query("DELETE FROM relay_rooms WHERE room = $1 AND owner = $2 AND reg = $3 AND fresh = 1 AND tomb = 0",
                    {room, owner, reg});
  if (d.err) return d.err;
  return touchRoom(db, room, owner, now);
}

Error touchRoom(sqlDB& db, const std::string& room, const std::string& owner, std::int64_t now) {
  return db.query("UPDATE relay_rooms SET seen = $3 WHERE room = $1 AND owner = $2 AND tomb = 0 AND seen < $3",
                  {room, owner, now})
      .err;
}

Result<std::int64_t> sweepRooms(sqlDB& db, std::int64_t before, int batch) {
  std::int64_t total = 0;
  for (const char* s :
       {"UPDATE relay_rooms SET tomb = 1 WHERE room IN "
        "(SELECT room FROM relay_rooms WHERE tomb = 0 AND fresh = 0 AND seen < $1 LIMIT $2) RETURNING room",
        "DELETE FROM relay_rooms WHERE room IN "
        "(SELECT room FROM relay_rooms WHERE tomb = 0 AND fresh = 1 AND seen < $1 LIMIT $2) RETURNING room"}) {
    for (;;) {
      auto r = db.query(s, {before, std::int64_t{batch}});
      if (r.err) return {total, r.err};
      total += static_cast<std::int64_t>(r.value.size());
      if (r.value.size() < static_cast<std::size_t>(batch)) break;
    }
  }
  return {total, Error::none()};
}

}  // namespace yarvo::server
