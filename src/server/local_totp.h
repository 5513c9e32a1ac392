#pragma once
// The second step of the server's own accounts: a TOTP seed per user
// (sealed under the key file, server/seal.h), the hashes of its recovery
// codes, and the rows that carry a sign-in between its two steps and the
// account page's sessions (migration 9).
//
// Spending is race-safe across instances on one database: a step is taken
// by an UPDATE that only moves it forward and a recovery code by a DELETE
// of its row, each accepted only when it changed exactly one row, so two
// posts of one code never both win.
//
// The blocking calls are the store's kind: call them through offload().
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/seal.h"
#include "server/store.h"

namespace yarvo::server {

struct totpState {
  std::string name;
  std::string pass;                    // the password hash
  std::optional<std::string> seed;     // sealed; nullopt: no second step
  std::optional<std::string> pending;  // sealed, while being set up
  std::int64_t lastStep = -1;          // -1: none used yet
};

Result<std::optional<totpState>> totpOf(Store& s, std::int64_t account);
// Whether any sealed seed (on or being set up) is stored: then the key
// file must be there already, never made anew.
Result<bool> anyTotpSeeds(Store& s);

Error setTotpPending(Store& s, std::int64_t account, const std::string& sealed);
// The pending seed turns on when it is still `sealed` (another tab may
// have started again), with `step` spent and these recovery hashes in
// place of any before. False when it was not.
Result<bool> enableTotp(Store& s, std::int64_t account, const std::string& sealed, std::int64_t step,
                        const std::vector<std::string>& hashes);
// True when this step is later than the last one used, which it becomes.
Result<bool> spendTotpStep(Store& s, std::int64_t account, std::int64_t step);
// True when the hash was one of the account's codes; it is gone after.
Result<bool> spendRecoveryCode(Store& s, std::int64_t account, const std::string& hash);
Error replaceRecoveryCodes(Store& s, std::int64_t account, const std::vector<std::string>& hashes);
Result<std::int64_t> recoveryCodesLeft(Store& s, std::int64_t account);
// Seed, pending seed, step and recovery codes go.
Error clearTotp(Store& s, std::int64_t account);
// The same by user name ("user totp-reset"); false when there is none.
Result<bool> resetTotp(Store& s, const std::string& name);

// What the user typed at the second step: a code of the app (six digits)
// or a recovery code, spent when right. False for a wrong or used one, and
// for an account without a second step.
Result<bool> spendSecondCode(Store& s, const sealKey& k, std::int64_t account, const std::string& typed,
                             std::int64_t unixSeconds);

// A sign-in between its two steps, under the hash of the cookie that
// carries it: the password was right, the code is still to come.
struct secondStep {
  std::int64_t account = 0;
  std::string name;
};
Error putSecondStep(Store& s, const std::string& keyHash, const secondStep& st, std::int64_t expires);
Result<std::optional<secondStep>> secondStepOf(Store& s, const std::string& keyHash, std::int64_t now);
Error dropSecondStep(Store& s, const std::string& keyHash);

// The account page's sessions, by the hash of their cookie.
Error putAccountSession(Store& s, const std::string& sessionHash, std::int64_t account, std::int64_t expires);
Result<std::optional<std::int64_t>> accountSession(Store& s, const std::string& sessionHash, std::int64_t now);
Error endAccountSession(Store& s, const std::string& sessionHash);
// Every token of the account is revoked (its programs sign out at their
// next call) and every account page session ends. The number of tokens.
Result<std::int64_t> signOutEverywhere(Store& s, std::int64_t account, std::int64_t now);

}  // namespace yarvo::server
