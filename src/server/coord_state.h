#pragma once
// The coordination service's insides, shared by its files (coord.cpp: the
// calls; coord_poll.cpp: long-polls, wake-ups and the word to and from the
// other instances; relay_ws.cpp: the packet relay).
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "server/coord.h"
#include "server/coord_store.h"
#include "server/sql.h"

namespace yarvo::server {

struct relayConn;

// A poll waiting for a change: a timer on the poll's own context, which a
// wake-up from any thread cancels there. Thousands wait at once, so it is
// smaller than a Signal with its channel.
struct pollWaiter {
  asio::steady_timer t;
  std::atomic<bool> woke{false};
  explicit pollWaiter(Executor ex) : t(std::move(ex)) {}
  static void wake(const std::shared_ptr<pollWaiter>& w) {
    if (w->woke.exchange(true)) return;
    asio::post(w->t.get_executor(), [w] { w->t.cancel(); });
  }
};

// What one instance remembers of a node's last poll answer, so the next
// poll with that version gets only what changed.
struct pollMemory {
  std::int64_t v = 0;
  std::map<std::string, std::string> sent;  // peer key -> its peer JSON as sent
  std::int64_t used = 0;
};

struct coordService::state {
  coordConfig c;
  std::shared_ptr<Store> store;
  coordStore db;
  rateLimiter lookupLimiter, registerLimiter;
  // New node keys per account: the times of the last few, within the window.
  std::mutex keysMu;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> newKeys;
  // False when the account is over its bound; then `wait` is how long
  // until its oldest new key leaves the window.
  bool allowNewKey(std::int64_t account, std::int64_t now, std::int64_t& wait);
  std::string instance = randomHex(8);  // this process among the instances
  std::string ula;                      // "fdxx:xxxx:xxxx"
  // A flag, not a Signal: the state may outlive the contexts it ran on.
  std::atomic<bool> stopped{false};
  std::atomic<int> sessions{0};  // relay connections not yet fully ended
  std::unique_ptr<sqlListener> listener;

  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::weak_ptr<pollWaiter>>> waiters;  // node key -> open polls
  std::unordered_map<std::string, pollMemory> polls;
  std::atomic<std::int64_t> version;
  std::unordered_map<std::string, std::shared_ptr<relayConn>> relays;  // node key -> its connection here
  std::set<std::pair<std::string, std::string>> touched;               // relayed pairs since the last flush

  state(coordConfig cfg, std::shared_ptr<Store> s);
};

using coordPtr = std::shared_ptr<coordService::state>;

// Wakes the polls of these nodes here and, through the database, on the
// other instances.
void wakeNodes(const coordPtr& st, const std::vector<std::string>& keys);
// Only the polls held by this instance.
void wakeLocal(coordService::state& st, const std::vector<std::string>& keys);

// A long-poll, its node token checked.
awaitable<httpReply> pollCall(coordPtr st, const httpRequest& req, std::string addr);

httpReply storeDown(const httpRequest& req);
// 429 with the sentence, counted under limit.
httpReply tooMany(const httpRequest& req, const char* limit);
httpReply badToken(const httpRequest& req);
// The token of "Authorization: Node TOKEN", or empty.
std::string nodeToken(const httpRequest& req);
// The peer as `viewer` (the asking node's public address) may see it: LAN
// endpoints only when both come from one public address (group).
std::string peerJSON(const coordService::state& st, const nodeRow& n, std::int64_t now, const std::string& viewer);

// The account's PCs (coord_pcs.cpp): GET pcs, POST describe and remove,
// each with the node's token checked; and the checks of what a node says
// of itself ("" when it is not a name or a known system).
awaitable<httpReply> pcsCall(coordPtr st, const httpRequest& req, nodeRow n);
awaitable<httpReply> describeCall(coordPtr st, const httpRequest& req, nodeRow n);
awaitable<httpReply> removeCall(coordPtr st, const httpRequest& req, nodeRow n);
std::string pcName(const nlohmann::json& v);
std::string pcOS(const nlohmann::json& v);

// Ends the node's relay connection here, if it has one.
void dropRelay(coordService::state& st, const std::string& key);
// A relay frame from another instance, for a node connected here.
void deliverFromElsewhere(coordService::state& st, const std::string& payload);
// Sweeps offline nodes and idle pairs, flushes relayed pairs; until stop.
awaitable<void> maintain(std::weak_ptr<coordService::state> st);
Error startListener(const coordPtr& st);

inline const char* kStoreBusy = "The Yarvo server cannot answer right now. Try again in a few minutes.";

}  // namespace yarvo::server
