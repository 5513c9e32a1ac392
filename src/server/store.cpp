#include "server/store.h"

#include <vector>

namespace yarvo::server {

namespace {

struct migration {
  int version;
  // Statements per engine; the only differences are the key columns.
  std::vector<const char*> sqlite, postgres;
};

std::vector<const char*> coordSchema() {
  return {
      "CREATE TABLE coord_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
      // An address index, once given to a node key, stays with it for good.
      "CREATE TABLE coord_addrs (node_key TEXT PRIMARY KEY, idx BIGINT NOT NULL UNIQUE)",
      "CREATE TABLE coord_names (host_name TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id))",
      "CREATE TABLE coord_nodes (node_key TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
      "host_name TEXT NOT NULL UNIQUE, token_hash TEXT NOT NULL UNIQUE, addr_idx BIGINT NOT NULL, "
      "endpoints TEXT NOT NULL, online_until BIGINT NOT NULL, online INTEGER NOT NULL, relay TEXT NOT NULL, "
      "created BIGINT NOT NULL)",
      "CREATE INDEX coord_nodes_online ON coord_nodes (online, online_until)",
      "CREATE TABLE coord_peers (node_key TEXT NOT NULL, peer_key TEXT NOT NULL, active BIGINT NOT NULL, "
      "PRIMARY KEY (node_key, peer_key))",
      "CREATE INDEX coord_peers_peer ON coord_peers (peer_key)",
      "CREATE INDEX coord_peers_active ON coord_peers (active)"};
}

std::vector<const char*> roomsUnused(bool pg) {
  return {"ALTER TABLE relay_rooms ADD COLUMN seen BIGINT NOT NULL DEFAULT 0",
          "ALTER TABLE relay_rooms ADD COLUMN fresh INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE relay_rooms ADD COLUMN tomb INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE relay_rooms ADD COLUMN reg TEXT NOT NULL DEFAULT ''",
          pg ? "UPDATE relay_rooms SET seen = (EXTRACT(EPOCH FROM now()) * 1000)::BIGINT"
             : "UPDATE relay_rooms SET seen = CAST(strftime('%s', 'now') AS INTEGER) * 1000",
          "CREATE INDEX relay_rooms_owner ON relay_rooms (owner, tomb)",
          "CREATE INDEX relay_rooms_seen ON relay_rooms (tomb, fresh, seen)"};
}

// Address rows are held for a removed node's name, then freed; nodes keep
// the address they were last seen from and whether they tell handshakes; a
// pair made by a lookup waits for a handshake. Rows of nodes removed before
// this start a hold at the next sweep; pairs that exist count as confirmed.
std::vector<const char*> coordHoldSchema() {
  return {"ALTER TABLE coord_addrs ADD COLUMN account BIGINT NOT NULL DEFAULT 0",
          "ALTER TABLE coord_addrs ADD COLUMN host_name TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE coord_addrs ADD COLUMN held_until BIGINT NOT NULL DEFAULT 0",
          "UPDATE coord_addrs SET held_until = -1 WHERE node_key NOT IN (SELECT node_key FROM coord_nodes)",
          "CREATE INDEX coord_addrs_name ON coord_addrs (account, host_name)",
          "CREATE INDEX coord_addrs_held ON coord_addrs (held_until)",
          "CREATE INDEX coord_nodes_account ON coord_nodes (account)",
          "ALTER TABLE coord_nodes ADD COLUMN public_addr TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE coord_nodes ADD COLUMN reports INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE coord_peers ADD COLUMN confirmed INTEGER NOT NULL DEFAULT 1",
          "ALTER TABLE coord_peers ADD COLUMN made BIGINT NOT NULL DEFAULT 0",
          // 1 on the asker's row of a pair a lookup made, 0 on the other's.
          "ALTER TABLE coord_peers ADD COLUMN asked INTEGER NOT NULL DEFAULT 0"};
}

// Nodes registered before say nothing of their name or system: both stay
// empty (unknown) until they register again.
std::vector<const char*> coordPCsSchema() {
  return {"ALTER TABLE coord_nodes ADD COLUMN pc_name TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE coord_nodes ADD COLUMN os TEXT NOT NULL DEFAULT ''",
          "CREATE TABLE coord_removed (node_key TEXT NOT NULL, account BIGINT NOT NULL, removed BIGINT NOT NULL, "
          "PRIMARY KEY (node_key, account))"};
}

// The token is kept as its SHA-256; used and revoked say when. The
// sign-ups of the last day (open sign-up only) with their address group;
// server_facts holds what the running server tells "user invite" (its
// public URL).
std::vector<const char*> invitesSchema(bool pg) {
  return {pg ? "CREATE TABLE local_invites (id BIGSERIAL PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, "
               "created BIGINT NOT NULL, expires BIGINT NOT NULL, used BIGINT, account BIGINT, revoked BIGINT)"
             : "CREATE TABLE local_invites (id INTEGER PRIMARY KEY AUTOINCREMENT, token_hash TEXT NOT NULL UNIQUE, "
               "created BIGINT NOT NULL, expires BIGINT NOT NULL, used BIGINT, account BIGINT, revoked BIGINT)",
          "CREATE TABLE local_signups (account BIGINT NOT NULL, made BIGINT NOT NULL, grp TEXT NOT NULL)",
          "CREATE INDEX local_signups_made ON local_signups (made)",
          "CREATE TABLE server_facts (name TEXT PRIMARY KEY, value TEXT NOT NULL)"};
}

// A NULL seed: no second step. The half-signed-in sign-ins and the account
// page's sessions are rows too, so any instance on one PostgreSQL answers
// the next post.
std::vector<const char*> localTotpSchema() {
  return {"ALTER TABLE local_users ADD COLUMN totp_seed TEXT",
          "ALTER TABLE local_users ADD COLUMN totp_pending TEXT",
          "ALTER TABLE local_users ADD COLUMN totp_step BIGINT",
          "CREATE TABLE local_recovery (account BIGINT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (account, hash))",
          "CREATE TABLE local_steps (state_hash TEXT PRIMARY KEY, account BIGINT NOT NULL, name TEXT NOT NULL, "
          "expires BIGINT NOT NULL)",
          "CREATE TABLE local_sessions (session_hash TEXT PRIMARY KEY, account BIGINT NOT NULL, "
          "expires BIGINT NOT NULL)",
          "CREATE INDEX local_sessions_account ON local_sessions (account)"};
}

const std::vector<migration>& migrations() {
  static const std::vector<migration> m = {
      {1,
       {"CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, issuer TEXT NOT NULL, sub TEXT NOT NULL, "
        "email TEXT NOT NULL, name TEXT NOT NULL, created BIGINT NOT NULL, UNIQUE (issuer, sub))",
        "CREATE TABLE pending (state_hash TEXT PRIMARY KEY, challenge TEXT NOT NULL, port INTEGER NOT NULL, "
        "device TEXT NOT NULL, nonce TEXT NOT NULL, verifier TEXT NOT NULL, expires BIGINT NOT NULL)",
        "CREATE TABLE codes (code_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
        "challenge TEXT NOT NULL, device TEXT NOT NULL, expires BIGINT NOT NULL)",
        "CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
        "device TEXT NOT NULL, created BIGINT NOT NULL, revoked BIGINT)",
        "CREATE TABLE auth_keys (key_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
        "expires BIGINT NOT NULL)",
        "CREATE INDEX pending_expires ON pending (expires)", "CREATE INDEX codes_expires ON codes (expires)",
        "CREATE INDEX auth_keys_expires ON auth_keys (expires)"},
       {"CREATE TABLE accounts (id BIGSERIAL PRIMARY KEY, issuer TEXT NOT NULL, sub TEXT NOT NULL, "
        "email TEXT NOT NULL, name TEXT NOT NULL, created BIGINT NOT NULL, UNIQUE (issuer, sub))",
        "CREATE TABLE pending (state_hash TEXT PRIMARY KEY, challenge TEXT NOT NULL, port INTEGER NOT NULL, "
        "device TEXT NOT NULL, nonce TEXT NOT NULL, verifier TEXT NOT NULL, expires BIGINT NOT NULL)",
        "CREATE TABLE codes (code_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
        "challenge TEXT NOT NULL, device TEXT NOT NULL, expires BIGINT NOT NULL)",
        "CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
        "device TEXT NOT NULL, created BIGINT NOT NULL, revoked BIGINT)",
        "CREATE TABLE auth_keys (key_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
        "expires BIGINT NOT NULL)",
        "CREATE INDEX pending_expires ON pending (expires)", "CREATE INDEX codes_expires ON codes (expires)",
        "CREATE INDEX auth_keys_expires ON auth_keys (expires)"}},
      // The coordination service: the same text on both engines.
      {2, coordSchema(), coordSchema()},
      // The relay's rooms: the first registration's owner ("acct:ID" or
      // "key:" and the relay key's SHA-256) holds the room for good.
      {3,
       {"CREATE TABLE relay_rooms (room TEXT PRIMARY KEY, owner TEXT NOT NULL, created BIGINT NOT NULL)"},
       {"CREATE TABLE relay_rooms (room TEXT PRIMARY KEY, owner TEXT NOT NULL, created BIGINT NOT NULL)"}},
      // The sign-in's callback value.
      {4,
       {"ALTER TABLE pending ADD COLUMN cb TEXT NOT NULL DEFAULT ''"},
       {"ALTER TABLE pending ADD COLUMN cb TEXT NOT NULL DEFAULT ''"}},
      // Coordination rows held, freed and confirmed (server/coord_store.h).
      {5, coordHoldSchema(), coordHoldSchema()},
      // Rooms go when unused (server/relay_rooms.h). Rooms claimed before
      // were registered by programs that say nothing of their kind: they
      // are kept, and their unused time starts now.
      {6, roomsUnused(false), roomsUnused(true)},
      // The server's own accounts (server/local.h): the name is kept in
      // its compared (lower-case) form.
      {7,
       {"CREATE TABLE local_users (name TEXT PRIMARY KEY, account BIGINT NOT NULL UNIQUE, "
        "pass TEXT NOT NULL, created BIGINT NOT NULL, changed BIGINT NOT NULL)"},
       {"CREATE TABLE local_users (name TEXT PRIMARY KEY, account BIGINT NOT NULL UNIQUE, "
        "pass TEXT NOT NULL, created BIGINT NOT NULL, changed BIGINT NOT NULL)"}},
      // The account's PCs (server/coord_store.h): what a node says of
      // itself, and the node keys an account removed from its list.
      {8, coordPCsSchema(), coordPCsSchema()},
      // The second step of the server's own accounts (server/local_totp.h).
      {9, localTotpSchema(), localTotpSchema()},
      // Sign-up links and open sign-up's daily counts (server/invites.h).
      {10, invitesSchema(false), invitesSchema(true)},
  };
  return m;
}

}  // namespace

Error Store::migrate() {
  bool pg = db_->engine() == sqlEngine::postgresql;
  return db_->transaction([&](sqlDB& tx) -> Error {
    // Two instances starting together must not both apply a version, nor
    // both create the version table (IF NOT EXISTS does not stop that race
    // on PostgreSQL).
    if (pg) {
      if (auto r = tx.query("SELECT pg_advisory_xact_lock(7480)"); r.err) return r.err;
    }
    if (auto r = tx.query("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY)"); r.err)
      return r.err;
    auto cur = tx.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (cur.err) return cur.err;
    int have = cur.value.empty() ? 0 : static_cast<int>(cellNum(cur.value[0][0]));
    for (const auto& m : migrations()) {
      if (m.version <= have) continue;
      for (const char* s : pg ? m.postgres : m.sqlite)
        if (auto r = tx.query(s); r.err) return Error::of("migration " + std::to_string(m.version) + ": " + r.err.message());
      if (auto r = tx.query("INSERT INTO schema_migrations (version) VALUES ($1)", {std::int64_t{m.version}}); r.err)
        return r.err;
    }
    return Error::none();
  });
}

int Store::schemaVersion() {
  auto r = db_->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  return r.err || r.value.empty() ? 0 : static_cast<int>(cellNum(r.value[0][0]));
}

Error Store::putPending(const pendingSignin& p) {
  return db_
      ->query("INSERT INTO pending (state_hash, challenge, port, device, nonce, verifier, expires, cb) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
              {p.stateHash, p.challenge, std::int64_t{p.port}, p.device, p.nonce, p.verifier, p.expires, p.cb})
      .err;
}

Result<std::optional<pendingSignin>> Store::takePending(const std::string& stateHash, std::int64_t now) {
  auto r = db_->query(
      "DELETE FROM pending WHERE state_hash = $1 RETURNING challenge, port, device, nonce, verifier, expires, cb",
      {stateHash});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  const auto& row = r.value[0];
  pendingSignin p{stateHash, cellText(row[0]), static_cast<int>(cellNum(row[1])), cellText(row[2]), cellText(row[3]), cellText(row[4]),
                  cellNum(row[5]), cellText(row[6])};
  if (p.expires <= now) return {std::nullopt, Error::none()};
  return {std::move(p), Error::none()};
}

Result<account> Store::upsertAccount(const std::string& issuer, const std::string& sub, const std::string& email,
                                     const std::string& name, std::int64_t now) {
  auto r = db_->query(
      "INSERT INTO accounts (issuer, sub, email, name, created) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (issuer, sub) DO UPDATE SET "
      "email = CASE WHEN excluded.email <> '' THEN excluded.email ELSE accounts.email END, name = excluded.name "
      "RETURNING id, email, name",
      {issuer, sub, email, name, now});
  if (r.err) return {{}, r.err};
  if (r.value.empty()) return {{}, Error::of("account not stored")};
  return {account{cellNum(r.value[0][0]), cellText(r.value[0][1]), cellText(r.value[0][2])}, Error::none()};
}

Result<account> Store::accountByID(std::int64_t id) {
  auto r = db_->query("SELECT id, email, name FROM accounts WHERE id = $1", {id});
  if (r.err) return {{}, r.err};
  if (r.value.empty()) return {{}, Error::of("no such account")};
  return {account{cellNum(r.value[0][0]), cellText(r.value[0][1]), cellText(r.value[0][2])}, Error::none()};
}

Error Store::putCode(const std::string& codeHash, const signinCode& c) {
  return db_
      ->query("INSERT INTO codes (code_hash, account, challenge, device, expires) VALUES ($1, $2, $3, $4, $5)",
              {codeHash, c.accountID, c.challenge, c.device, c.expires})
      .err;
}

Result<std::optional<signinCode>> Store::spendCode(const std::string& codeHash) {
  auto r = db_->query("DELETE FROM codes WHERE code_hash = $1 RETURNING account, challenge, device, expires",
                      {codeHash});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  const auto& row = r.value[0];
  return {signinCode{cellNum(row[0]), cellText(row[1]), cellText(row[2]), cellNum(row[3])}, Error::none()};
}

Error Store::putToken(const std::string& tokenHash, std::int64_t accountID, const std::string& device,
                      std::int64_t now) {
  return db_
      ->query("INSERT INTO tokens (token_hash, account, device, created) VALUES ($1, $2, $3, $4)",
              {tokenHash, accountID, device, now})
      .err;
}

Result<std::optional<account>> Store::tokenAccount(const std::string& tokenHash) {
  auto r = db_->query(
      "SELECT a.id, a.email, a.name FROM tokens t JOIN accounts a ON a.id = t.account "
      "WHERE t.token_hash = $1 AND t.revoked IS NULL",
      {tokenHash});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  return {account{cellNum(r.value[0][0]), cellText(r.value[0][1]), cellText(r.value[0][2])}, Error::none()};
}

Result<bool> Store::revokeToken(const std::string& tokenHash, std::int64_t now) {
  auto r = db_->query("UPDATE tokens SET revoked = $2 WHERE token_hash = $1 AND revoked IS NULL RETURNING account",
                      {tokenHash, now});
  if (r.err) return {false, r.err};
  return {!r.value.empty(), Error::none()};
}

Error Store::putAuthKey(const std::string& keyHash, std::int64_t accountID, std::int64_t expires) {
  return db_->query("INSERT INTO auth_keys (key_hash, account, expires) VALUES ($1, $2, $3)",
                    {keyHash, accountID, expires})
      .err;
}

Result<std::optional<authKeyInfo>> Store::authKey(const std::string& keyHash, std::int64_t now) {
  auto r = db_->query("SELECT account, expires FROM auth_keys WHERE key_hash = $1 AND expires > $2", {keyHash, now});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  return {authKeyInfo{cellNum(r.value[0][0]), cellNum(r.value[0][1])}, Error::none()};
}

Error Store::purge(std::int64_t now) {
  for (const char* s : {"DELETE FROM pending WHERE expires <= $1", "DELETE FROM codes WHERE expires <= $1",
                        "DELETE FROM auth_keys WHERE expires <= $1", "DELETE FROM local_steps WHERE expires <= $1",
                        "DELETE FROM local_sessions WHERE expires <= $1"})
    if (auto r = db_->query(s, {now}); r.err) return r.err;
  return Error::none();
}

Result<std::unique_ptr<Store>> openStore(const std::string& url) {
  using R = Result<std::unique_ptr<Store>>;
  Result<std::unique_ptr<sqlDB>> db;
  if (url.rfind("sqlite:", 0) == 0) db = openSQLite(url.substr(7));
  else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) db = openPostgres(url, 8);  // as many as the blocking pool has threads
  else return R{nullptr, Error::of("unknown database URL (use sqlite:PATH or postgresql://...)")};
  if (db.err) return R{nullptr, db.err};
  auto s = std::make_unique<Store>(std::move(db.value));
  if (auto e = s->migrate()) return R{nullptr, e};
  return R{std::move(s), Error::none()};
}

}  // namespace yarvo::server
