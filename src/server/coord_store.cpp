#include "server/coord_store.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "server/util.h"

namespace yarvo::server {

namespace {

const char* kNodeCols = "node_key, account, host_name, addr_idx, endpoints, online_until, relay, public_addr";

nodeRow rowToNode(const sqlRow& r) {
  return nodeRow{cellText(r[0]), cellNum(r[1]), cellText(r[2]), cellNum(r[3]), cellText(r[4]), cellNum(r[5]), cellText(r[6]), cellText(r[7])};
}

// The condition becomes part of the statement text, so callers pass fixed fragments and hand the
// variable value over as $1. No match is an empty optional without an error, which callers must
// tell apart from a failed query.
Result<std::optional<nodeRow>> one(sqlDB& db, const std::string& where, const std::string& arg) {
  auto r = db.query(std::string("SELECT ") + kNodeCols + " FROM coord_nodes WHERE " + where, {arg});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  return {rowToNode(r.value[0]), Error::none()};
}

std::vector<std::string> column0(const std::vector<sqlRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(cellText(r[0]));
  return out;
}

// Leaves the list sorted and without duplicates, so a node reached in several ways is woken once.
// An empty second list just tidies the first.
void addUnique(std::vector<std::string>& out, std::vector<std::string> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// 2^22 indexes in 100.64.0.0/10; 0 and the last stay unused, as do the
// ones that would end in .0 or .255 (some stacks treat them as broadcast).
constexpr std::int64_t kSpace = std::int64_t{1} << 22;
bool usable(std::int64_t i, std::int64_t pool) {
  return (i & 0xff) != 0 && (i & 0xff) != 0xff && i > 0 && i < std::min(pool, kSpace - 1);
}

// A node record goes: its address index waits for the account's next
// registration of that name (or of that key) until the hold runs out.
Error holdAddress(sqlDB& tx, const std::string& key, std::int64_t account, const std::string& name,
                  std::int64_t until) {
  return tx
      .query("UPDATE coord_addrs SET held_until = $2, account = $3, host_name = $4 WHERE node_key = $1",
             {key, until, account, name})
      .err;
}

// The index for a registration of `key` as `name`: the name's held index,
// else the key's own earlier one, else a few random candidates. Each
// candidate is one short insert, so a nearly full pool fails in a few
// statements rather than a scan that holds the write lock.
Result<std::int64_t> addressIndex(sqlDB& tx, const std::string& key, std::int64_t account, const std::string& name,
                                  const registerRules& rules, std::atomic<std::uint64_t>& tried) {
  auto held = tx.query("SELECT node_key, idx FROM coord_addrs WHERE account = $1 AND host_name = $2 AND "
                       "held_until <> 0 LIMIT 1",
                       {account, name});
  if (held.err) return {0, held.err};
  auto mine = tx.query("SELECT idx, account, held_until FROM coord_addrs WHERE node_key = $1", {key});
  if (mine.err) return {0, mine.err};
  bool keyRow = !mine.value.empty();
  // Rows from before holds existed carry no account.
  bool keyRowOurs = keyRow && (cellNum(mine.value[0][1]) == account || cellNum(mine.value[0][1]) == 0);
  if (!held.value.empty() && cellText(held.value[0][0]) != key) {
    if (keyRow) {
      if (auto r = tx.query("DELETE FROM coord_addrs WHERE node_key = $1", {key}); r.err) return {0, r.err};
    }
    auto r = tx.query("UPDATE coord_addrs SET node_key = $2, held_until = 0, account = $3, host_name = $4 "
                      "WHERE node_key = $1 AND held_until <> 0 RETURNING idx",
                      {cellText(held.value[0][0]), key, account, name});
    if (r.err) return {0, r.err};
    if (!r.value.empty()) return {cellNum(r.value[0][0]), Error::none()};
  } else if (keyRowOurs || (!held.value.empty() && keyRow)) {
    auto r = tx.query("UPDATE coord_addrs SET held_until = 0, account = $2, host_name = $3 WHERE node_key = $1",
                      {key, account, name});
    if (r.err) return {0, r.err};
    return {cellNum(mine.value[0][0]), Error::none()};
  } else if (keyRow) {
    if (auto r = tx.query("DELETE FROM coord_addrs WHERE node_key = $1", {key}); r.err) return {0, r.err};
  }
  std::int64_t pool = std::min(std::max<std::int64_t>(rules.pool, 2), kSpace);
  for (int n = 0; n < rules.candidates; ++n) {
    std::string h = randomHex(4);
    std::int64_t i = static_cast<std::int64_t>(std::stoul(h, nullptr, 16)) % pool;
    tried++;
    if (!usable(i, pool)) continue;
    auto r = tx.query("INSERT INTO coord_addrs (node_key, idx, account, host_name, held_until) "
                      "VALUES ($1, $2, $3, $4, 0) ON CONFLICT DO NOTHING RETURNING idx",
                      {key, i, account, name});
    if (r.err) return {0, r.err};
    if (!r.value.empty()) return {i, Error::none()};
  }
  return {-1, Error::none()};
}

// Takes a node out of every set; the other ends to wake.
Result<std::vector<std::string>> unlinkAll(sqlDB& tx, const std::string& key) {
  auto r = tx.query("DELETE FROM coord_peers WHERE node_key = $1 OR peer_key = $1 RETURNING node_key, peer_key", {key});
  if (r.err) return {{}, r.err};
  std::vector<std::string> out;
  for (const auto& row : r.value) {
    std::string a = cellText(row[0]), b = cellText(row[1]);
    out.push_back(a == key ? b : a);
  }
  addUnique(out, {});
  return {out, Error::none()};
}

// The name for the account: free, or already its own. Returns the owner.
Result<std::int64_t> claimName(sqlDB& tx, const std::string& name, std::int64_t account) {
  auto ins = tx.query("INSERT INTO coord_names (host_name, account) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      {name, account});
  if (ins.err) return {0, ins.err};
  auto who = tx.query("SELECT account FROM coord_names WHERE host_name = $1", {name});
  if (who.err) return {0, who.err};
  return {who.value.empty() ? account : cellNum(who.value[0][0]), Error::none()};
}

}  // namespace

Result<std::string> coordStore::ulaPrefix() {
  auto& db = s_->db();
  // RFC 4193: fd + 40 random bits, once; a second instance keeps the first's.
  std::string r = randomHex(5);
  std::string mine = "fd" + r.substr(0, 2) + ":" + r.substr(2, 4) + ":" + r.substr(6, 4);
  auto ins = db.query("INSERT INTO coord_meta (k, v) VALUES ('ula48', $1) ON CONFLICT DO NOTHING", {mine});
  if (ins.err) return {{}, ins.err};
  auto got = db.query("SELECT v FROM coord_meta WHERE k = 'ula48'");
  if (got.err || got.value.empty()) return {{}, got.err ? got.err : Error::of("no prefix stored")};
  return {cellText(got.value[0][0]), Error::none()};
}

Result<registerResult> coordStore::registerByAccount(const std::string& key, const std::string& name,
                                                     std::int64_t account, const std::string& tokenHash,
                                                     std::int64_t now, const registerRules& rules) {
  registerResult out;
  // A refusal found inside rolls the transaction back (the name claimed
  // on the way included); it is not an error of the store.
  const Error refused = Error::of("registration refused");
  Error e = s_->db().transaction([&](sqlDB& tx) -> Error {
    auto gone = tx.query("SELECT 1 FROM coord_removed WHERE node_key = $1 AND account = $2", {key, account});
    if (gone.err) return gone.err;
    if (!gone.value.empty()) {
      out.k = registerResult::removed;
      return refused;
    }
    auto owner = claimName(tx, name, account);
    if (owner.err) return owner.err;
    if (owner.value != account) {
      out.k = registerResult::nameTaken;
      out.owner = owner.value;
      return Error::none();
    }
    // The nodes this registration replaces do not count against the bound.
    auto count = tx.query("SELECT COUNT(*) FROM coord_nodes WHERE account = $1 AND host_name <> $2 AND node_key <> $3",
                          {account, name, key});
    if (count.err) return count.err;
    if (!count.value.empty() && cellNum(count.value[0][0]) >= rules.maxNodes) {
      out.k = registerResult::tooManyNodes;
      return refused;
    }
    if (rules.newKey) {
      auto known = tx.query("SELECT 1 FROM coord_nodes WHERE node_key = $1 AND account = $2", {key, account});
      if (known.err) return known.err;
      if (known.value.empty() && !rules.newKey()) {
        out.k = registerResult::tooManyKeys;
        return refused;
      }
    }
    // Older holders of this name (a reinstall) leave every set; an older
    // record of this very key keeps its set and gets the new token.
    auto olds = tx.query("SELECT node_key, host_name, account FROM coord_nodes WHERE host_name = $1 OR node_key = $2",
                         {name, key});
    if (olds.err) return olds.err;
    for (const auto& row : olds.value) {
      std::string k = cellText(row[0]), oldName = cellText(row[1]);
      if (auto he = holdAddress(tx, k, cellNum(row[2]), oldName, now + rules.hold)) return he;
      if (k != key) {
        auto w = unlinkAll(tx, k);
        if (w.err) return w.err;
        addUnique(out.wake, w.value);
      } else if (oldName != name) {
        if (auto r = tx.query("DELETE FROM coord_names WHERE host_name = $1 AND account = $2", {oldName, account});
            r.err)
          return r.err;
      }
      if (auto r = tx.query("DELETE FROM coord_nodes WHERE node_key = $1", {k}); r.err) return r.err;
    }
    auto idx = addressIndex(tx, key, account, name, rules, tried_);
    if (idx.err) return idx.err;
    if (idx.value < 0) {
      out.k = registerResult::noAddress;
      return refused;
    }
    auto ins = tx.query(
        "INSERT INTO coord_nodes (node_key, account, host_name, token_hash, addr_idx, endpoints, online_until, online, "
        "relay, created, public_addr, reports) VALUES ($1, $2, $3, $4, $5, '[]', 0, 0, '', $6, '', 0)",
        {key, account, name, tokenHash, idx.value, now});
    if (ins.err) return ins.err;
    out.node = nodeRow{key, account, name, idx.value, "[]", 0, "", ""};
    auto h = tx.query("SELECT node_key FROM coord_peers WHERE peer_key = $1", {key});
    if (h.err) return h.err;
    addUnique(out.wake, column0(h.value));
    return Error::none();
  });
  if (out.k == registerResult::tooManyNodes || out.k == registerResult::tooManyKeys ||
      out.k == registerResult::noAddress || out.k == registerResult::removed)
    return {std::move(out), Error::none()};
  return {std::move(out), e};
}

Result<registerResult> coordStore::reregister(const nodeRow& n, const std::string& name, std::int64_t now,
                                              std::int64_t hold) {
  registerResult out;
  out.node = n;
  if (name == n.hostName) return {std::move(out), Error::none()};
  Error e = s_->db().transaction([&](sqlDB& tx) -> Error {
    auto owner = claimName(tx, name, n.account);
    if (owner.err) return owner.err;
    if (owner.value != n.account) {
      out.k = registerResult::nameTaken;
      out.owner = owner.value;
      return Error::none();
    }
    // Another node of the account under that name gives way.
    auto other = tx.query("SELECT node_key FROM coord_nodes WHERE host_name = $1 AND node_key <> $2", {name, n.key});
    if (other.err) return other.err;
    for (const auto& row : other.value) {
      if (auto he = holdAddress(tx, cellText(row[0]), n.account, name, now + hold)) return he;
      auto w = unlinkAll(tx, cellText(row[0]));
      if (w.err) return w.err;
      addUnique(out.wake, w.value);
      if (auto r = tx.query("DELETE FROM coord_nodes WHERE node_key = $1", {cellText(row[0])}); r.err) return r.err;
    }
    if (auto r = tx.query("UPDATE coord_nodes SET host_name = $2 WHERE node_key = $1", {n.key, name}); r.err)
      return r.err;
    if (auto r = tx.query("DELETE FROM coord_names WHERE host_name = $1 AND account = $2", {n.hostName, n.account});
        r.err)
      return r.err;
    out.node.hostName = name;
    auto h = tx.query("SELECT node_key FROM coord_peers WHERE peer_key = $1", {n.key});
    if (h.err) return h.err;
    addUnique(out.wake, column0(h.value));
    return Error::none();
  });
  return {std::move(out), e};
}

Result<std::optional<nodeRow>> coordStore::byToken(const std::string& tokenHash) {
  return one(s_->db(), "token_hash = $1", tokenHash);
}
Result<std::optional<nodeRow>> coordStore::byName(const std::string& name) {
  return one(s_->db(), "host_name = $1", name);
}
Result<std::optional<nodeRow>> coordStore::byKey(const std::string& key) {
  return one(s_->db(), "node_key = $1", key);
}

Result<std::vector<std::string>> coordStore::holders(const std::string& key) {
  auto r = s_->db().query("SELECT node_key FROM coord_peers WHERE peer_key = $1", {key});
  if (r.err) return {{}, r.err};
  return {column0(r.value), Error::none()};
}

Result<std::vector<std::string>> coordStore::setEndpoints(const std::string& key, const std::string& json,
                                                          const std::string& publicAddr, bool reports) {
  auto& db = s_->db();
  if (!publicAddr.empty() || reports) {
    auto p = db.query("UPDATE coord_nodes SET public_addr = CASE WHEN $2 = '' THEN public_addr ELSE $2 END, "
                      "reports = CASE WHEN $3 = 1 THEN 1 ELSE reports END "
                      "WHERE node_key = $1 AND (public_addr <> $2 OR reports <> $3)",
                      {key, publicAddr, std::int64_t{reports ? 1 : 0}});
    if (p.err) return {{}, p.err};
  }
  auto r = db.query("UPDATE coord_nodes SET endpoints = $2 WHERE node_key = $1 AND endpoints <> $2 RETURNING 1",
                    {key, json});
  if (r.err) return {{}, r.err};
  if (r.value.empty()) return {{}, Error::none()};
  return holders(key);
}

Result<std::vector<std::string>> coordStore::markOnline(const std::string& key, std::int64_t until,
                                                        const std::string& publicAddr) {
  auto& db = s_->db();
  auto went = db.query("UPDATE coord_nodes SET online = 1, online_until = $2, "
                       "public_addr = CASE WHEN $3 = '' THEN public_addr ELSE $3 END "
                       "WHERE node_key = $1 AND online = 0 RETURNING 1",
                       {key, until, publicAddr});
  if (went.err) return {{}, went.err};
  if (!went.value.empty()) return holders(key);
  auto r = db.query("UPDATE coord_nodes SET online_until = $2, "
                    "public_addr = CASE WHEN $3 = '' THEN public_addr ELSE $3 END "
                    "WHERE node_key = $1 AND online_until < $2",
                    {key, until, publicAddr});
  return {{}, r.err};
}

Error coordStore::link(const std::string& a, const std::string& b, std::int64_t now) {
  return s_->db().transaction([&](sqlDB& tx) -> Error {
    for (auto [x, y, asked] : {std::tuple{a, b, 1}, std::tuple{b, a, 0}}) {
      auto r = tx.query("INSERT INTO coord_peers (node_key, peer_key, active, confirmed, made, asked) "
                        "VALUES ($1, $2, $3, 0, $3, $4) "
                        "ON CONFLICT (node_key, peer_key) DO UPDATE SET active = excluded.active",
                        {x, y, now, std::int64_t{asked}});
      if (r.err) return r.err;
    }
    return Error::none();
  });
}

Error coordStore::confirm(const std::string& key, const std::vector<std::string>& peers, std::int64_t now) {
  if (peers.empty()) return Error::none();
  return s_->db().transaction([&](sqlDB& tx) -> Error {
    for (const auto& p : peers) {
      // Only the looked-up side's word counts: the asker could claim any.
      auto r = tx.query("UPDATE coord_peers SET confirmed = 1, active = $3 WHERE confirmed = 0 AND "
                        "((node_key = $1 AND peer_key = $2) OR (node_key = $2 AND peer_key = $1)) AND "
                        "EXISTS (SELECT 1 FROM coord_peers m WHERE m.node_key = $1 AND m.peer_key = $2 AND m.asked = 0)",
                        {key, p, now});
      if (r.err) return r.err;
    }
    return Error::none();
  });
}

Error coordStore::touch(const std::vector<std::pair<std::string, std::string>>& pairs, std::int64_t now) {
  if (pairs.empty()) return Error::none();
  return s_->db().transaction([&](sqlDB& tx) -> Error {
    for (const auto& [a, b] : pairs) {
      // One statement covers both directions, so the order within a pair does not matter. It only
      // updates: a pair already swept away is not brought back by late traffic.
      auto r = tx.query("UPDATE coord_peers SET active = $3 WHERE (node_key = $1 AND peer_key = $2) OR "
                        "(node_key = $2 AND peer_key = $1)",
                        {a, b, now});
      if (r.err) return r.err;
    }
    return Error::none();
  });
}

Result<std::vector<nodeRow>> coordStore::peersOf(const std::string& key) {
  auto r = s_->db().query(
      "SELECT n.node_key, n.account, n.host_name, n.addr_idx, n.endpoints, n.online_until, n.relay, n.public_addr "
      "FROM coord_peers p JOIN coord_nodes n ON n.node_key = p.peer_key WHERE p.node_key = $1",
      {key});
  if (r.err) return {{}, r.err};
  std::vector<nodeRow> out;
  for (const auto& row : r.value) out.push_back(rowToNode(row));
  return {std::move(out), Error::none()};
}

Result<bool> coordStore::linked(const std::string& a, const std::string& b) {
  auto r = s_->db().query("SELECT 1 FROM coord_peers WHERE node_key = $1 AND peer_key = $2", {a, b});
  if (r.err) return {false, r.err};
  return {!r.value.empty(), Error::none()};
}

Result<std::vector<std::string>> coordStore::setRelay(const std::string& key, const std::string& instance,
                                                      const std::string& onlyIf) {
  // The condition on clearing guards a node that has moved: if it left A and is already recorded
  // at B, A's late clear finds B in the row, matches nothing and wakes nobody. Setting has no such
  // condition, so the latest connection wins.
  auto r = instance.empty()
               ? s_->db().query("UPDATE coord_nodes SET relay = '' WHERE node_key = $1 AND relay = $2 RETURNING 1",
                                {key, onlyIf})
               : s_->db().query("UPDATE coord_nodes SET relay = $2 WHERE node_key = $1 RETURNING 1", {key, instance});
  if (r.err) return {{}, r.err};
  if (r.value.empty()) return {{}, Error::none()};
  return holders(key);
}

Result<std::vector<std::string>> coordStore::deregister(const std::string& key, std::int64_t now,
                                                        std::int64_t hold) {
  std::vector<std::string> wake;
  Error e = s_->db().transaction([&](sqlDB& tx) -> Error {
    auto gone = tx.query("DELETE FROM coord_nodes WHERE node_key = $1 RETURNING host_name, account", {key});
    if (gone.err) return gone.err;
    if (gone.value.empty()) return Error::none();
    if (auto he = holdAddress(tx, key, cellNum(gone.value[0][1]), cellText(gone.value[0][0]), now + hold)) return he;
    auto r = tx.query("DELETE FROM coord_names WHERE host_name = $1 AND account = $2",
                      {cellText(gone.value[0][0]), cellNum(gone.value[0][1])});
    if (r.err) return r.err;
    auto w = unlinkAll(tx, key);
    if (w.err) return w.err;
    wake = std::move(w.value);
    return Error::none();
  });
  return {std::move(wake), e};
}

Result<std::vector<std::string>> coordStore::sweep(std::int64_t now, std::int64_t idleBefore,
                                                   std::int64_t unconfirmedBefore, std::int64_t hold) {
  auto& db = s_->db();
  // Rows left by nodes removed before holds existed start theirs now.
  if (auto r = db.query("UPDATE coord_addrs SET held_until = $1 WHERE held_until = -1", {now + hold}); r.err)
    return {{}, r.err};
  if (auto r = db.query("DELETE FROM coord_addrs WHERE held_until > 0 AND held_until <= $1", {now}); r.err)
    return {{}, r.err};
  std::vector<std::string> wake;
  auto off = db.query("UPDATE coord_nodes SET online = 0 WHERE online = 1 AND online_until <= $1 RETURNING node_key",
                      {now});
  if (off.err) return {{}, off.err};
  for (const auto& k : column0(off.value)) {
    auto h = holders(k);
    if (h.err) return {{}, h.err};
    addUnique(wake, std::move(h.value));
  }
  auto idle = db.query("DELETE FROM coord_peers WHERE active < $1 RETURNING node_key", {idleBefore});
  if (idle.err) return {{}, idle.err};
  addUnique(wake, column0(idle.value));
  // A lookup that no handshake followed: the asker learnt the endpoints it
  // asked for and nothing more. Only where the looked-up node would have
  // told us of one (older nodes never do, and their pairs keep the idle
  // rule); both rows of the pair go.
  auto unconfirmed = db.query(
      "DELETE FROM coord_peers WHERE confirmed = 0 AND made < $1 AND "
      "((asked = 1 AND peer_key IN (SELECT node_key FROM coord_nodes WHERE reports = 1)) OR "
      "(asked = 0 AND node_key IN (SELECT node_key FROM coord_nodes WHERE reports = 1))) RETURNING node_key",
      {unconfirmedBefore});
  if (unconfirmed.err) return {{}, unconfirmed.err};
  addUnique(wake, column0(unconfirmed.value));
  return {std::move(wake), Error::none()};
}

Error coordStore::clearRelays() { return s_->db().query("UPDATE coord_nodes SET relay = '' WHERE relay <> ''").err; }

}  // namespace yarvo::server
