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
  // Registrations being served per owner and room, their claims pending
  // or done: what bounds an owner's rooms online here. `touched` is when
  // the store last heard the room was in use.
  struct hostSlot {
    int regs = 0;
    std::int64_t touched = 0;
  };
  std::unordered_map<std::string, std::unordered_map<std::string, hostSlot>> hosting;
  std::unordered_map<std::string, std::string> roomOwners;  // of each room in `rooms`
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

// Both sides, templated over the front's plain and TLS connections.
template <class WS>
awaitable<void> serveHost(std::shared_ptr<relayService::state> st, WS& ws, httpRequest req, std::string peer);
template <class S>
awaitable<void> servePhone(std::shared_ptr<relayService::state> st, S& s, std::string early, std::string peer,
                           connNote note);

}  // namespace yarvo::server
