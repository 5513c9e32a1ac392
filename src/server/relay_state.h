#pragma once
// What the relay's two sides share: the rooms online on this instance and
// the phones' connection counts.
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "server/relay_limits.h"
#include "server/relay_service.h"
#include "yamux/yamux.h"

namespace yarvo::server {

struct relayService::state {
  relayConfig c;
  std::shared_ptr<Store> store;
  std::vector<std::string> keyHashes;  // SHA-256 of each relay key
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<yamux::session>> rooms;
  std::map<std::string, int> conns;  // open phone connections per address group
  roomStreams streams;
  bool stopped = false;
  std::atomic<int> live{0};  // PC and phone connections being served

  struct liveGuard {
    state& s;
    explicit liveGuard(state& st) : s(st) { s.live++; }
    ~liveGuard() { s.live--; }
  };

  std::shared_ptr<yamux::session> roomLocked(const std::string& room) const {
    auto it = rooms.find(room);
    return it == rooms.end() || it->second->closed() ? nullptr : it->second;
  }
};

// The room's owner after this registration: the stored one, or `owner`
// itself when the room was free. Blocks (the store).
Result<std::string> claimRoom(sqlDB& db, const std::string& room, const std::string& owner, std::int64_t now);

// Both sides, templated over the front's plain and TLS connections.
template <class WS>
awaitable<void> serveHost(std::shared_ptr<relayService::state> st, WS& ws, httpRequest req, std::string peer);
template <class S>
awaitable<void> servePhone(std::shared_ptr<relayService::state> st, S& s, std::string early, std::string peer,
                           connNote note);

}  // namespace yarvo::server
