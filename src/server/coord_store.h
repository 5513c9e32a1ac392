#pragma once
// What the coordination service keeps in the database: node records, name
// ownership, stable address indexes, the peer sets and the server's
// unique-local prefix. Node tokens are stored as their SHA-256 only.
//
// Every method blocks (call through offload()); times are Unix
// milliseconds from the caller. Methods that change what other nodes see
// return the keys of the nodes to wake (their polls answer again).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/store.h"

namespace yarvo::server {

struct nodeRow {
  std::string key;  // 64 lowercase hex
  std::int64_t account = 0;
  std::string hostName;  // lower-cased
  std::int64_t idx = 0;  // address index inside 100.64.0.0/10 and the /48
  std::string endpoints = "[]";  // JSON array text
  std::int64_t onlineUntil = 0;
  std::string relay;  // instance holding its relay connection; empty when none
  std::string publicAddr;  // the address its last call came from
};

// The bounds a registration by account keeps.
struct registerRules {
  int maxNodes = 100;                  // nodes per account
  int candidates = 16;                 // random address indexes tried
  std::int64_t pool = std::int64_t{1} << 22;  // indexes in use, from 0
  std::int64_t hold = 30LL * 24 * 3600 * 1000;  // a removed node's address waits this long for its name
  // Asked once the key proves new to the account (no node of its own
  // holds it); false refuses the registration.
  std::function<bool()> newKey;
};

struct registerResult {
  enum kind { ok, nameTaken, tooManyNodes, tooManyKeys, noAddress, removed } k = ok;
  std::int64_t owner = 0;  // the other account, for nameTaken
  nodeRow node;
  std::vector<std::string> wake;
};

// One PC of an account as its list shows it.
struct pcRow {
  std::string key, hostName;
  std::string name;  // what the PC calls itself; empty when it never said
  std::string os;    // "windows", "linux"; empty when unknown
  std::int64_t onlineUntil = 0;
};

struct removeResult {
  bool found = false;  // a node of that name and account was there
  std::string key;
  std::vector<std::string> wake;
};

class coordStore {
 public:
  explicit coordStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}

  // "fdxx:xxxx:xxxx", picked once for this server's data and kept.
  Result<std::string> ulaPrefix();

  // A registration proven by a network key of `account`: the name goes to
  // the account when free; an older node of the same name (a reinstall)
  // and any older record of this key are replaced.
  // A removed node's address index is held for its account and name, so
  // the next registration of that name gets it back (a reinstall keeps its
  // addresses); the key's own earlier index is the next choice; else a few
  // random indexes are tried and noAddress comes back when all are taken.
  Result<registerResult> registerByAccount(const std::string& key, const std::string& name, std::int64_t account,
                                           const std::string& tokenHash, std::int64_t now,
                                           const registerRules& rules = {});
  // A registration proven by the node token (the row given): may rename.
  Result<registerResult> reregister(const nodeRow& n, const std::string& name, std::int64_t now,
                                    std::int64_t hold = 30LL * 24 * 3600 * 1000);

  Result<std::optional<nodeRow>> byToken(const std::string& tokenHash);
  Result<std::optional<nodeRow>> byName(const std::string& name);
  Result<std::optional<nodeRow>> byKey(const std::string& key);

  // The nodes that have `key` in their peer set.
  Result<std::vector<std::string>> holders(const std::string& key);
  // Replaces the list and the node's public address; the holders to wake
  // when the list changed. `reports`: the node tells its handshakes.
  Result<std::vector<std::string>> setEndpoints(const std::string& key, const std::string& json,
                                                const std::string& publicAddr = "", bool reports = false);
  // Marks the node online until `until`; the holders to wake when it was offline.
  Result<std::vector<std::string>> markOnline(const std::string& key, std::int64_t until,
                                              const std::string& publicAddr = "");
  // Puts each into the other's set (or refreshes the pair); a asked. A new
  // pair is unconfirmed until b reports a handshake with a.
  Error link(const std::string& a, const std::string& b, std::int64_t now);
  // `key` had a handshake with each of `peers`: the pairs in which `key`
  // was the one looked up are confirmed.
  Error confirm(const std::string& key, const std::vector<std::string>& peers, std::int64_t now);
  // Refreshes pairs that carried relayed traffic (both directions each).
  Error touch(const std::vector<std::pair<std::string, std::string>>& pairs, std::int64_t now);
  Result<std::vector<nodeRow>> peersOf(const std::string& key);
  // Whether b is in a's set.
  Result<bool> linked(const std::string& a, const std::string& b);
  // Records (or clears, with "") the instance holding its relay connection;
  // a clear only takes effect when `onlyIf` still holds it.
  Result<std::vector<std::string>> setRelay(const std::string& key, const std::string& instance,
                                            const std::string& onlyIf = "");
  // Removes the node and releases its name; its address is held.
  Result<std::vector<std::string>> deregister(const std::string& key, std::int64_t now = 0,
                                              std::int64_t hold = 30LL * 24 * 3600 * 1000);
  // Nodes gone offline, pairs idle since `idleBefore`, pairs made before
  // `unconfirmedBefore` that no handshake followed (when the looked-up node
  // reports handshakes): the keys to wake. Address holds that ran out end too.
  Result<std::vector<std::string>> sweep(std::int64_t now, std::int64_t idleBefore,
                                         std::int64_t unconfirmedBefore = 0, std::int64_t hold = 0);
  // The account's PCs: what each node said of itself (coord_pcs.cpp).
  // No name, or an empty os, leaves the stored one: an older program says
  // nothing of either.
  Error describe(const std::string& key, const std::optional<std::string>& name, const std::string& os);
  Result<std::vector<pcRow>> accountPCs(std::int64_t account);
  // Removes the account's node of that name and refuses its key to the
  // account's network keys from then on: the PC does not come back at its
  // next start (a new key, after a new sign-in there, does).
  Result<removeResult> removePC(std::int64_t account, const std::string& hostName, std::int64_t now,
                                std::int64_t hold = 30LL * 24 * 3600 * 1000);

  // Forgets relay holders (a single instance after a restart).
  Error clearRelays();

 // Address indexes tried by registrations since start.
  std::uint64_t candidatesTried() const { return tried_.load(); }

 private:
  std::shared_ptr<Store> s_;
  std::atomic<std::uint64_t> tried_{0};
};

}  // namespace yarvo::server
