#pragma once
// Recovery codes: the way in for an account whose phone with the TOTP app is
// gone. Ten at a time, each good once; the user sees them once, the database
// keeps only their hashes, and a sign-in that uses one removes its hash.
//
// A code is 16 symbols of Crockford's base32 in groups of four
// ("7kq2-m9xd-e4tv-h0ra": no i, l, o or u to misread), 80 random bits.
// Reading is forgiving: any case, blanks and dashes anywhere, o for 0 and
// i or l for 1.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/seal.h"

namespace yarvo::server {

inline constexpr int kRecoveryCodes = 10;

struct recoveryCodes {
  std::vector<std::string> codes;   // to show the user, once
  std::vector<std::string> hashes;  // to store, in the same order (64 hex digits each)
};

recoveryCodes newRecoveryCodes(const sealKey& k, std::int64_t accountID, int n = kRecoveryCodes);

// The stored hash a typed code has for this account; empty when what was
// typed cannot be a code at all.
std::string recoveryHash(const sealKey& k, std::int64_t accountID, std::string_view typed);

// The index in `hashes` of the typed code, for the caller to remove (and so
// make the code single-use); nullopt when it matches none.
std::optional<std::size_t> matchRecoveryCode(const sealKey& k, std::int64_t accountID, std::string_view typed,
                                             const std::vector<std::string>& hashes);

}  // namespace yarvo::server
