#pragma once
// The relay's rooms in the store: who holds each name, which rooms go away
// with their link, and the tombstones of rooms left unused.
//
// A room is "fresh" when its PC drew the name for this switch-on only (no
// phone password): the row goes when its link ends. Every other room is
// "kept": it stays its owner's while it is used, and after `unused` without
// a registration its row becomes a tombstone, which still belongs to the
// owner (nobody else can claim a name a phone may have bookmarked) but no
// longer counts towards the owner's claimed rooms. Every call blocks.
#include <chrono>
#include <cstdint>
#include <string>

#include "server/sql.h"

namespace yarvo::server {

struct roomRules {
  int onlineMax = 8;    // rooms of one owner online at once on this instance
  int claimedMax = 50;  // rooms one owner holds in the store, tombstones aside
  std::chrono::milliseconds unused{std::chrono::hours(24 * 180)};
  std::chrono::milliseconds sweepEvery{std::chrono::hours(1)};
};

// The sentences a refused PC shows its user.
inline constexpr const char* kRoomsOnlineFull =
    "Too many PCs with this account or relay key are in phone mode on this Yarvo server at once.";
inline constexpr const char* kRoomsClaimedFull =
    "This account or relay key has too many phone links on this Yarvo server.";

enum class roomClaim { ok, taken, full };

// Claims or renews the room for owner. `reg` names this registration, so
// that only its own end releases a fresh room (a newer registration of the
// same room keeps it). A room is fresh only while every registration says so.
Result<roomClaim> claimRoom(sqlDB& db, const std::string& room, const std::string& owner, bool fresh,
                            const std::string& reg, std::int64_t now, int claimedMax);
// The registration's link ended: a fresh room is released, a kept one
// remembers it was used until now.
Error releaseRoom(sqlDB& db, const std::string& room, const std::string& owner, const std::string& reg,
                  std::int64_t now);
// The room, online for long, is still in use.
Error touchRoom(sqlDB& db, const std::string& room, const std::string& owner, std::int64_t now);
// Tombstones kept rooms and deletes fresh ones not registered since
// `before`, at most `batch` rows a statement so no statement holds the
// write lock for long. The number of rooms it changed.
Result<std::int64_t> sweepRooms(sqlDB& db, std::int64_t before, int batch = 200);

}  // namespace yarvo::server
