#include "server/local.h"

#include <charconv>

#include "server/util.h"

namespace yarvo::server {

std::string normalName(std::string_view name) {
  std::string s(name);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string nameProblem(const std::string& name) {
  if (name.empty()) return "A user name cannot be empty.";
  if (name.size() > 64) return "A user name has at most 64 characters.";
  bool alnum0 = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9');
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@' || c == '+'))
      return "A user name has only letters a-z, digits and . _ - @ + (an e-mail address works).";
  if (!alnum0) return "A user name starts with a letter or a digit.";
  return "";
}

std::string passwordProblem(const std::string& password) {
  auto cps = printableCodePoints(password);
  if (!cps) return "A password cannot have control characters or invalid UTF-8.";
  if (*cps < 8) return "A password has at least 8 characters.";
  if (password.size() > 1024) return "A password has at most 1024 bytes.";
  return "";
}

Result<bool> addLocalUser(Store& s, const std::string& name, const std::string& hash, std::int64_t now) {
  bool added = false;
  Error e = s.db().transaction([&](sqlDB& tx) -> Error {
    auto have = tx.query("SELECT account FROM local_users WHERE name = $1", {name});
    if (have.err) return have.err;
    if (!have.value.empty()) return Error::none();
    // The program shows the account's e-mail as who is signed in: the
    // user name (often an e-mail) stands in for it.
    auto a = tx.query("INSERT INTO accounts (issuer, sub, email, name, created) VALUES ($1, $2, $3, $4, $5) RETURNING id",
                      {std::string(kLocalIssuer), randomHex(16), name, name, now});
    if (a.err) return a.err;
    if (a.value.empty()) return Error::of("account not stored");
    auto u = tx.query("INSERT INTO local_users (name, account, pass, created, changed) VALUES ($1, $2, $3, $4, $4)",
                      {name, cellNum(a.value[0][0]), hash, now});
    if (u.err) return u.err;
    added = true;
    return Error::none();
  });
  if (e) return {false, e};
  return {added, Error::none()};
}

Result<std::optional<localUser>> findLocalUser(Store& s, const std::string& name) {
  auto r = s.db().query("SELECT account, name, pass, created FROM local_users WHERE name = $1", {name});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  const auto& row = r.value[0];
  return {localUser{cellNum(row[0]), cellText(row[1]), cellText(row[2]), cellNum(row[3])}, Error::none()};
}

Result<bool> setLocalPassword(Store& s, const std::string& name, const std::string& hash, std::int64_t now) {
  auto r = s.db().query("UPDATE local_users SET pass = $2, changed = $3 WHERE name = $1 RETURNING account",
                        {name, hash, now});
  if (r.err) return {false, r.err};
  return {!r.value.empty(), Error::none()};
}

Result<std::optional<std::int64_t>> deleteLocalUser(Store& s, const std::string& name, std::int64_t now) {
  std::optional<std::int64_t> gone;
  Error e = s.db().transaction([&](sqlDB& tx) -> Error {
    auto u = tx.query("DELETE FROM local_users WHERE name = $1 RETURNING account", {name});
    if (u.err) return u.err;
    if (u.value.empty()) return Error::none();
    std::int64_t id = cellNum(u.value[0][0]);
    if (auto r = tx.query("UPDATE tokens SET revoked = $2 WHERE account = $1 AND revoked IS NULL", {id, now}); r.err)
      return r.err;
    for (const char* q : {"DELETE FROM auth_keys WHERE account = $1", "DELETE FROM codes WHERE account = $1",
                          "DELETE FROM local_recovery WHERE account = $1", "DELETE FROM local_sessions WHERE account = $1",
                          "DELETE FROM local_steps WHERE account = $1"})
      if (auto r = tx.query(q, {id}); r.err) return r.err;
    gone = id;
    return Error::none();
  });
  if (e) return {std::nullopt, e};
  return {gone, Error::none()};
}

Result<std::vector<localUser>> listLocalUsers(Store& s) {
  auto r = s.db().query("SELECT account, name, created FROM local_users ORDER BY name");
  if (r.err) return {{}, r.err};
  std::vector<localUser> out;
  for (const auto& row : r.value) out.push_back(localUser{cellNum(row[0]), cellText(row[1]), "", cellNum(row[2])});
  return {std::move(out), Error::none()};
}

Result<std::int64_t> localUserCount(Store& s) {
  auto r = s.db().query("SELECT COUNT(*) FROM local_users");
  if (r.err) return {0, r.err};
  return {r.value.empty() ? 0 : cellNum(r.value[0][0]), Error::none()};
}

std::vector<std::string> accountEndedNotices(const accountEnded& e) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i == 0 || i < e.keys.size(); i += 100) {
    std::string p = std::to_string(e.account);
    for (std::size_t j = i; j < e.keys.size() && j < i + 100; ++j) p += " " + e.keys[j];
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<accountEnded> readAccountEnded(const std::string& payload) {
  accountEnded e;
  std::size_t at = 0;
  bool first = true;
  while (at <= payload.size()) {
    auto sp = payload.find(' ', at);
    std::string w = payload.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
    if (first) {
      auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), e.account);
      if (w.empty() || ec != std::errc() || end != w.data() + w.size() || e.account <= 0) return std::nullopt;
      first = false;
    } else if (isLowerHex(w, 64)) {
      e.keys.push_back(std::move(w));
    } else {
      return std::nullopt;
    }
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  return e;
}

Result<std::optional<pendingSignin>> peekPending(Store& s, const std::string& stateHash, std::int64_t now) {
  auto r = s.db().query(
      "SELECT challenge, port, device, nonce, verifier, expires, cb FROM pending WHERE state_hash = $1 AND expires > $2",
      {stateHash, now});
  if (r.err) return {std::nullopt, r.err};
  if (r.value.empty()) return {std::nullopt, Error::none()};
  const auto& row = r.value[0];
  return {pendingSignin{stateHash, cellText(row[0]), static_cast<int>(cellNum(row[1])), cellText(row[2]), cellText(row[3]), cellText(row[4]),
                        cellNum(row[5]), cellText(row[6])},
          Error::none()};
}

// ---- loginGuard

void loginGuard::sweep(std::int64_t now) {
  if (now - lastSweep_ < r_.window.count()) return;
  lastSweep_ = now;
  for (auto it = groups_.begin(); it != groups_.end();)
    it = now - it->second.start >= r_.window.count() && it->second.lockedUntil <= now ? groups_.erase(it) : std::next(it);
  for (auto it = names_.begin(); it != names_.end();)
    it = now - it->second.start >= r_.window.count() ? names_.erase(it) : std::next(it);
}

std::int64_t loginGuard::lockedFor(const std::string& name, const std::string& group, std::int64_t now) {
  std::lock_guard lk(mu_);
  sweep(now);
  auto it = groups_.find({name, group});
  if (it == groups_.end() || it->second.lockedUntil <= now) return 0;
  return it->second.lockedUntil - now;
}

std::chrono::milliseconds loginGuard::delay(const std::string& name, std::int64_t now) {
  std::lock_guard lk(mu_);
  auto it = names_.find(name);
  if (it == names_.end() || now - it->second.start >= r_.window.count()) return {};
  int over = it->second.fails - r_.accountFree;
  if (over <= 0) return {};
  auto d = r_.slowStep;
  for (int i = 1; i < over && d < r_.slowMost; ++i) d *= 2;
  return std::min(d, r_.slowMost);
}

void loginGuard::failed(const std::string& name, const std::string& group, std::int64_t now) {
  std::lock_guard lk(mu_);
  sweep(now);
  auto bump = [&](count& c) {
    if (c.fails == 0 || now - c.start >= r_.window.count()) {
      c.start = now;
      c.fails = 0;
    }
    ++c.fails;
  };
  bump(names_[name]);
  // Past the cap new groups go uncounted; the name's own count above
  // still slows all of them.
  auto it = groups_.find({name, group});
  if (it == groups_.end()) {
    if (groups_.size() >= r_.most) return;
    it = groups_.emplace(std::make_pair(name, group), count{}).first;
  }
  bump(it->second);
  if (it->second.fails >= r_.groupFails) {
    it->second.lockedUntil = now + r_.lockFor.count();
    it->second.fails = 0;
  }
}

void loginGuard::succeeded(const std::string& name, const std::string& group) {
  std::lock_guard lk(mu_);
  groups_.erase({name, group});
}

}  // namespace yarvo::server
