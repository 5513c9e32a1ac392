#include "server/invites.h"

#include "server/local.h"
#include "server/util.h"

namespace yarvo::server {

namespace {

constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
// Used, revoked and expired invitations are kept this long for nobody in
// particular, then go.
constexpr std::int64_t kInviteKept = 30 * kDay;

// SHA-256 rather than a slow password hash: the token has 128 random bits,
// so its hash cannot be searched back to it the way a person's password
// can, and a copy of the database still lets nobody use an invitation.
std::string tokenHash(const std::string& token) { return sha256Hex("yarvo-invite " + token); }

}  // namespace

Result<newInvite> createInvite(Store& s, std::int64_t now, std::int64_t life) {
  newInvite n;
  n.token = randomHex(16);
  if (auto r = s.db().query("DELETE FROM local_invites WHERE expires <= $1 OR used <= $1 OR revoked <= $1",
                            {now - kInviteKept});
      r.err)
    return {{}, r.err};
  auto r = s.db().query("INSERT INTO local_invites (token_hash, created, expires) VALUES ($1, $2, $3) RETURNING id",
                        {tokenHash(n.token), now, now + life});
  if (r.err) return {{}, r.err};
  if (r.value.empty()) return {{}, Error::of("invitation not stored")};
  n.row = invite{cellNum(r.value[0][0]), now, now + life};
  return {std::move(n), Error::none()};
}

Result<std::vector<invite>> pendingInvites(Store& s, std::int64_t now) {
  auto r = s.db().query(
      "SELECT id, created, expires FROM local_invites WHERE used IS NULL AND revoked IS NULL AND expires > $1 "
      "ORDER BY id",
      {now});
  if (r.err) return {{}, r.err};
  std::vector<invite> out;
  for (const auto& row : r.value) out.push_back(invite{cellNum(row[0]), cellNum(row[1]), cellNum(row[2])});
  return {std::move(out), Error::none()};
}

Result<bool> revokeInvite(Store& s, std::int64_t id, std::int64_t now) {
  auto r = s.db().query(
      "UPDATE local_invites SET revoked = $2 WHERE id = $1 AND used IS NULL AND revoked IS NULL AND expires > $2 "
      "RETURNING id",
      {id, now});
  if (r.err) return {false, r.err};
  return {r.value.size() == 1, Error::none()};
}

Result<std::optional<invite>> findInvite(Store& s, const std::string& token, std::int64_t now) {
  auto r = s.db().query(
      "SELECT id, created, expires FROM local_invites WHERE token_hash = $1 AND used IS NULL AND revoked IS NULL AND "
      "expires > $2",
      {tokenHash(token), now});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  return {invite{cellNum(r.value[0][0]), cellNum(r.value[0][1]), cellNum(r.value[0][2])}, Error::none()};
}

Result<signupDone> signUp(Store& s, const signupAsk& a, bool write) {
  signupDone d;
  bool open = a.token.empty();
  // A refusal rolls the transaction back; this error only carries that.
  const Error refused = Error::of("sign-up refused");
  auto run = [&](sqlDB& tx) -> Error {
    if (open) {
      if (write && tx.engine() == sqlEngine::postgresql)
        if (auto r = tx.query("SELECT pg_advisory_xact_lock(7480010)"); r.err) return r.err;
      if (write)
        if (auto r = tx.query("DELETE FROM local_signups WHERE made <= $1", {a.now - kDay}); r.err) return r.err;
      auto all = tx.query("SELECT COUNT(*) FROM local_signups WHERE made > $1", {a.now - kDay});
      if (all.err) return all.err;
      if (cellNum(all.value[0][0]) >= a.perDay) {
        d.outcome = signupOutcome::serverFull;
        return refused;
      }
      auto mine = tx.query("SELECT COUNT(*) FROM local_signups WHERE made > $1 AND grp = $2", {a.now - kDay, a.group});
      if (mine.err) return mine.err;
      if (cellNum(mine.value[0][0]) >= a.groupPerDay) {
        d.outcome = signupOutcome::groupFull;
        return refused;
      }
    }
    auto have = tx.query("SELECT account FROM local_users WHERE name = $1", {a.name});
    if (have.err) return have.err;
    if (!have.value.empty()) {
      d.outcome = signupOutcome::nameTaken;
      return refused;
    }
    if (!open) {
      // Taken here, first: a second post of the same invitation waits on
      // this row (PostgreSQL) and then finds it used.
      auto inv = write ? tx.query("UPDATE local_invites SET used = $2 WHERE token_hash = $1 AND used IS NULL AND "
                                  "revoked IS NULL AND expires > $2 RETURNING id",
                                  {tokenHash(a.token), a.now})
                       : tx.query("SELECT id FROM local_invites WHERE token_hash = $1 AND used IS NULL AND "
                                  "revoked IS NULL AND expires > $2",
                                  {tokenHash(a.token), a.now});
      if (inv.err) return inv.err;
      if (inv.value.size() != 1) {
        d.outcome = signupOutcome::inviteSpent;
        return refused;
      }
      d.invite = cellNum(inv.value[0][0]);
    }
    if (!write) return refused;
    // As addLocalUser makes a user; the conflict clause covers a name
    // taken by a post that committed after the check above.
    auto acc = tx.query("INSERT INTO accounts (issuer, sub, email, name, created) VALUES ($1, $2, $3, $4, $5) "
                        "RETURNING id",
                        {std::string(kLocalIssuer), randomHex(16), a.name, a.name, a.now});
    if (acc.err) return acc.err;
    if (acc.value.empty()) return Error::of("account not stored");
    d.account = cellNum(acc.value[0][0]);
    auto u = tx.query("INSERT INTO local_users (name, account, pass, created, changed) VALUES ($1, $2, $3, $4, $4) "
                      "ON CONFLICT (name) DO NOTHING RETURNING account",
                      {a.name, d.account, a.hash, a.now});
    if (u.err) return u.err;
    if (u.value.empty()) {
      d.outcome = signupOutcome::nameTaken;
      return refused;
    }
    if (!open) {
      if (auto r = tx.query("UPDATE local_invites SET account = $2 WHERE id = $1", {d.invite, d.account}); r.err)
        return r.err;
    } else if (auto r = tx.query("INSERT INTO local_signups (account, made, grp) VALUES ($1, $2, $3)",
                                 {d.account, a.now, a.group});
               r.err) {
      return r.err;
    }
    return Error::none();
  };
  Error e = s.db().transaction(run);
  if (e && !(e == refused)) return {{}, e};
  return {d, Error::none()};
}

Error recordPublicURL(Store& s, const std::string& url) {
  return s.db()
      .query("INSERT INTO server_facts (name, value) VALUES ('public_url', $1) ON CONFLICT (name) DO UPDATE SET value = "
             "excluded.value",
             {url})
      .err;
}

Result<std::string> recordedPublicURL(Store& s) {
  auto r = s.db().query("SELECT value FROM server_facts WHERE name = 'public_url'");
  if (r.err) return {"", r.err};
  return {r.value.empty() || !r.value[0][0] ? "" : *r.value[0][0], Error::none()};
}

}  // namespace yarvo::server
