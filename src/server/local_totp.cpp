#include "server/local_totp.h"

#include "codec/codec.h"
#include "server/recovery.h"
#include "server/totp.h"
#include "server/util.h"

namespace yarvo::server {

namespace {

// Sealed values are bytes; the columns are text.
std::optional<std::string> unhex(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string b;
  if (!hexDecode(*s, b)) return std::string();  // a damaged value opens as nothing
  return b;
}

}  // namespace

Result<std::optional<totpState>> totpOf(Store& s, std::int64_t account) {
  auto r = s.db().query("SELECT name, pass, totp_seed, totp_pending, totp_step FROM local_users WHERE account = $1",
                        {account});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  const auto& row = r.value[0];
  totpState t{row[0].value_or(""), row[1].value_or(""), unhex(row[2]), unhex(row[3]), row[4] ? cellNum(row[4]) : -1};
  return {t, Error::none()};
}

Result<bool> anyTotpSeeds(Store& s) {
  auto r = s.db().query("SELECT COUNT(*) FROM local_users WHERE totp_seed IS NOT NULL OR totp_pending IS NOT NULL");
  if (r.err) return {false, r.err};
  return {!r.value.empty() && cellNum(r.value[0][0]) > 0, Error::none()};
}

Error setTotpPending(Store& s, std::int64_t account, const std::string& sealed) {
  return s.db().query("UPDATE local_users SET totp_pending = $2 WHERE account = $1", {account, hexEncode(sealed)}).err;
}

Result<bool> enableTotp(Store& s, std::int64_t account, const std::string& sealed, std::int64_t step,
                        const std::vector<std::string>& hashes) {
  bool on = false;
  Error e = s.db().transaction([&](sqlDB& tx) -> Error {
    auto u = tx.query(
        "UPDATE local_users SET totp_seed = totp_pending, totp_pending = NULL, totp_step = $3 "
        "WHERE account = $1 AND totp_pending = $2 RETURNING account",
        {account, hexEncode(sealed), step});
    if (u.err) return u.err;
    if (u.value.size() != 1) return Error::none();
    if (auto d = tx.query("DELETE FROM local_recovery WHERE account = $1", {account}); d.err) return d.err;
    for (const auto& h : hashes)
      if (auto i = tx.query("INSERT INTO local_recovery (account, hash) VALUES ($1, $2)", {account, h}); i.err)
        return i.err;
    on = true;
    return Error::none();
  });
  if (e) return {false, e};
  return {on, Error::none()};
}

Result<bool> spendTotpStep(Store& s, std::int64_t account, std::int64_t step) {
  auto r = s.db().query(
      "UPDATE local_users SET totp_step = $2 WHERE account = $1 AND totp_seed IS NOT NULL "
      "AND (totp_step IS NULL OR totp_step < $2) RETURNING account",
      {account, step});
  if (r.err) return {false, r.err};
  return {r.value.size() == 1, Error::none()};
}

Result<bool> spendRecoveryCode(Store& s, std::int64_t account, const std::string& hash) {
  auto r = s.db().query("DELETE FROM local_recovery WHERE account = $1 AND hash = $2 RETURNING account", {account, hash});
  if (r.err) return {false, r.err};
  return {r.value.size() == 1, Error::none()};
}

Error replaceRecoveryCodes(Store& s, std::int64_t account, const std::vector<std::string>& hashes) {
  return s.db().transaction([&](sqlDB& tx) -> Error {
    if (auto d = tx.query("DELETE FROM local_recovery WHERE account = $1", {account}); d.err) return d.err;
    for (const auto& h : hashes)
      if (auto i = tx.query("INSERT INTO local_recovery (account, hash) VALUES ($1, $2)", {account, h}); i.err)
        return i.err;
    return Error::none();
  });
}

Result<std::int64_t> recoveryCodesLeft(Store& s, std::int64_t account) {
  auto r = s.db().query("SELECT COUNT(*) FROM local_recovery WHERE account = $1", {account});
  if (r.err) return {0, r.err};
  return {r.value.empty() ? 0 : cellNum(r.value[0][0]), Error::none()};
}

Error clearTotp(Store& s, std::int64_t account) {
  return s.db().transaction([&](sqlDB& tx) -> Error {
    if (auto u = tx.query("UPDATE local_users SET totp_seed = NULL, totp_pending = NULL, totp_step = NULL "
                          "WHERE account = $1",
                          {account});
        u.err)
      return u.err;
    return tx.query("DELETE FROM local_recovery WHERE account = $1", {account}).err;
  });
}

Result<bool> resetTotp(Store& s, const std::string& name) {
  auto u = s.db().query("SELECT account FROM local_users WHERE name = $1", {name});
  if (u.err) return {false, u.err};
  if (u.value.empty()) return {false, Error::none()};
  if (auto e = clearTotp(s, cellNum(u.value[0][0]))) return {false, e};
  return {true, Error::none()};
}

Result<bool> spendSecondCode(Store& s, const sealKey& k, std::int64_t account, const std::string& typed,
                             std::int64_t unixSeconds) {
  auto t = totpOf(s, account);
  if (t.err || !t.value || !t.value->seed) return {false, t.err};
  std::string digits;
  for (char c : typed)
    if (c != ' ') digits.push_back(c);
  if (digits.size() == static_cast<std::size_t>(kTotpDigits) &&
      digits.find_first_not_of("0123456789") == std::string::npos) {
    auto seed = openTotpSeed(k, account, *t.value->seed);
    if (!seed) return {false, Error::of("the TOTP seed of account " + std::to_string(account) +
                                        " does not open with this key file")};
    auto step = totpVerify(*seed, digits, unixSeconds, t.value->lastStep);
    if (!step) return {false, Error::none()};
    return spendTotpStep(s, account, *step);
  }
  std::string h = recoveryHash(k, account, typed);
  if (h.empty()) return {false, Error::none()};
  return spendRecoveryCode(s, account, h);
}

Error putSecondStep(Store& s, const std::string& keyHash, const secondStep& st, std::int64_t expires) {
  return s.db().transaction([&](sqlDB& tx) -> Error {
    if (auto d = tx.query("DELETE FROM local_steps WHERE state_hash = $1", {keyHash}); d.err) return d.err;
    return tx.query("INSERT INTO local_steps (state_hash, account, name, expires) VALUES ($1, $2, $3, $4)",
                    {keyHash, st.account, st.name, expires})
        .err;
  });
}

Result<std::optional<secondStep>> secondStepOf(Store& s, const std::string& keyHash, std::int64_t now) {
  auto r = s.db().query("SELECT account, name FROM local_steps WHERE state_hash = $1 AND expires > $2", {keyHash, now});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  return {secondStep{cellNum(r.value[0][0]), r.value[0][1].value_or("")}, Error::none()};
}

Error dropSecondStep(Store& s, const std::string& keyHash) {
  return s.db().query("DELETE FROM local_steps WHERE state_hash = $1", {keyHash}).err;
}

Error putAccountSession(Store& s, const std::string& sessionHash, std::int64_t account, std::int64_t expires) {
  return s.db()
      .query("INSERT INTO local_sessions (session_hash, account, expires) VALUES ($1, $2, $3)",
             {sessionHash, account, expires})
      .err;
}

Result<std::optional<std::int64_t>> accountSession(Store& s, const std::string& sessionHash, std::int64_t now) {
  // A session of a user since removed is no session.
  auto r = s.db().query(
      "SELECT l.account FROM local_sessions l JOIN local_users u ON u.account = l.account "
      "WHERE l.session_hash = $1 AND l.expires > $2",
      {sessionHash, now});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  return {cellNum(r.value[0][0]), Error::none()};
}

Error endAccountSession(Store& s, const std::string& sessionHash) {
  return s.db().query("DELETE FROM local_sessions WHERE session_hash = $1", {sessionHash}).err;
}

Result<std::int64_t> signOutEverywhere(Store& s, std::int64_t account, std::int64_t now) {
  std::int64_t n = 0;
  Error e = s.db().transaction([&](sqlDB& tx) -> Error {
    auto r = tx.query("UPDATE tokens SET revoked = $2 WHERE account = $1 AND revoked IS NULL RETURNING account",
                      {account, now});
    if (r.err) return r.err;
    n = static_cast<std::int64_t>(r.value.size());
    return tx.query("DELETE FROM local_sessions WHERE account = $1", {account}).err;
  });
  if (e) return {0, e};
  return {n, Error::none()};
}

}  // namespace yarvo::server
