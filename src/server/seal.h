#pragma once
// Secrets the database must hold but must not give away: a copy of the
// database (a backup, a dump, a read-only SQL hole) is not enough to read
// them. They are sealed with AES-256-GCM under a key kept in a file of its
// own beside the database, never in it.
//
// The key file is 64 hex digits and a newline, made with mode 0600 the first
// time it is needed. One that others may read, or that holds anything else,
// is refused with a sentence for the operator rather than used or replaced:
// a new key would leave every sealed secret unreadable. Several instances on
// one PostgreSQL database need the same key file.
//
// A sealed value opens only with the authenticated data it was sealed with,
// so a row copied onto another account does not open there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "task/error.h"

namespace yarvo::server {

// DATA/yarvo-server.key.
std::string sealKeyPath(const std::string& dataDir);

class sealKey {
 public:
  // Reads the key at `path`; when there is none and mayMake is set, makes
  // one first. The caller clears mayMake when the database already holds
  // sealed values: their key has gone missing, and a new one would not open
  // them, so refusing to start is the kinder answer.
  static Result<sealKey> load(const std::string& path, bool mayMake);
  // A key from its 32 bytes, for tests.
  static sealKey fromBytes(std::string_view raw);

  // Version byte, 12-byte random nonce, ciphertext, 16-byte tag.
  std::string seal(std::string_view plain, std::string_view aad) const;
  // Nullopt for anything this key did not seal with this aad.
  std::optional<std::string> open(std::string_view sealed, std::string_view aad) const;
  // HMAC-SHA256 under a key of its own derived from this one, as raw bytes.
  std::string mac(std::string_view data) const;

 private:
  std::string aes_;  // both derived from the file's key, never the key itself
  std::string mac_;
};

// The TOTP seed of one account, sealed so that it opens for that account only.
std::string sealTotpSeed(const sealKey& k, std::int64_t accountID, std::string_view seed);
std::optional<std::string> openTotpSeed(const sealKey& k, std::int64_t accountID, std::string_view sealed);

}  // namespace yarvo::server
