#pragma once
// The account store: what the account service keeps, behind one small
// interface over either database engine.
//
// Secrets never reach the database: sign-in codes, account tokens and
// network keys are stored as the SHA-256 of their text (lowercase hex), so a
// copy of the database lets nobody sign in. The one short-lived exception is
// a pending sign-in's nonce and PKCE verifier towards the provider, which the
// callback must send back and which are deleted when used or expired (at
// most ten minutes).
//
// Every method blocks; call them through offload(). Times are Unix
// milliseconds given by the caller, so tests choose the clock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/sql.h"

namespace yarvo::server {

struct pendingSignin {
  std::string stateHash;
  std::string challenge;  // the program's, checked at finish
  int port = 0;
  std::string device;
  std::string nonce;
  std::string verifier;  // ours towards the provider
  std::int64_t expires = 0;
  // The program's per-attempt value (32 lowercase hex, or empty from an
  // older program), handed back in the redirect to its callback.
  std::string cb;
};

struct account {
  std::int64_t id = 0;
  std::string email;
  std::string name;
};

struct signinCode {
  std::int64_t accountID = 0;
  std::string challenge;
  std::string device;
  std::int64_t expires = 0;
};

struct authKeyInfo {
  std::int64_t accountID = 0;
  std::int64_t expires = 0;
};

class Store {
 public:
  explicit Store(std::unique_ptr<sqlDB> db) : db_(std::move(db)) {}
  // Brings the schema up to the newest version; safe when several server
  // instances start at once on one PostgreSQL database.
  Error migrate();
  int schemaVersion();
  sqlEngine engine() const { return db_->engine(); }

  Error putPending(const pendingSignin& p);
  // Takes the pending sign-in out (it is good for one callback only);
  // nullopt when unknown or expired.
  Result<std::optional<pendingSignin>> takePending(const std::string& stateHash, std::int64_t now);

  // The account of (issuer, sub), created on first sight. An empty e-mail
  // (not verified this time) leaves a stored one alone.
  Result<account> upsertAccount(const std::string& issuer, const std::string& sub, const std::string& email,
                                const std::string& name, std::int64_t now);

  Result<account> accountByID(std::int64_t id);

  Error putCode(const std::string& codeHash, const signinCode& c);
  // Spends the code whatever happens next: a second call finds nothing.
  Result<std::optional<signinCode>> spendCode(const std::string& codeHash);

  Error putToken(const std::string& tokenHash, std::int64_t accountID, const std::string& device, std::int64_t now);
  // The account of a token that exists and is not revoked.
  Result<std::optional<account>> tokenAccount(const std::string& tokenHash);
  // False when there was no such live token.
  Result<bool> revokeToken(const std::string& tokenHash, std::int64_t now);

  Error putAuthKey(const std::string& keyHash, std::int64_t accountID, std::int64_t expires);
  Result<std::optional<authKeyInfo>> authKey(const std::string& keyHash, std::int64_t now);

  // Drops pending sign-ins, codes and network keys that have run out.
  Error purge(std::int64_t now);
  void close() { db_->close(); }
  // For the other services' own tables (coord_store.cpp).
  sqlDB& db() { return *db_; }

 private:
  std::unique_ptr<sqlDB> db_;
};

// "sqlite:PATH" or "postgresql://..." (also "postgres://").
Result<std::unique_ptr<Store>> openStore(const std::string& url);

}  // namespace yarvo::server
