#pragma once
// The server's own accounts: user names with Argon2id passwords, kept
// beside the accounts table (migration 7). Each has an accounts row of its
// own under kLocalIssuer with a random subject, so it is never the same
// account as an OpenID one with the same e-mail, and a name deleted and
// added again is a new account that inherits nothing of the old one.
//
// The blocking calls are the store's kind: call them through offload().
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store.h"

namespace yarvo::server {

// Not a URL, so no OpenID provider can ever have it.
inline constexpr const char* kLocalIssuer = "yarvo-local";

// User names compare without case: "Ann" and "ann" are one user.
std::string normalName(std::string_view name);
// Empty when name (already normalised) can be a user name; otherwise a
// sentence saying why not.
std::string nameProblem(const std::string& name);
// The same for a new password.
std::string passwordProblem(const std::string& password);

struct localUser {
  std::int64_t account = 0;
  std::string name;
  std::string hash;
  std::int64_t created = 0;
};

// False when the name is taken.
Result<bool> addLocalUser(Store& s, const std::string& name, const std::string& hash, std::int64_t now);
Result<std::optional<localUser>> findLocalUser(Store& s, const std::string& name);
// False when there is no such user.
Result<bool> setLocalPassword(Store& s, const std::string& name, const std::string& hash, std::int64_t now);
// Removes the user and ends what its account holds: its tokens are revoked
// and its network keys and unspent sign-in codes go, all in one
// transaction. The account's id comes back (nullopt: no such user), for
// telling running instances to drop what the account still has open.
Result<std::optional<std::int64_t>> deleteLocalUser(Store& s, const std::string& name, std::int64_t now);
Result<std::vector<localUser>> listLocalUsers(Store& s);
Result<std::int64_t> localUserCount(Store& s);

// "yarvo-server user del" on PostgreSQL tells the running instances on
// this channel that an account ended, as "ID KEY KEY ..." (at most 100 node
// keys a message, under NOTIFY's bound): they end what its PCs still hold
// open there (relay connections, polls, phone rooms).
inline constexpr const char* kAccountChannel = "yarvo_acct";
struct accountEnded {
  std::int64_t account = 0;
  std::vector<std::string> keys;
};
std::vector<std::string> accountEndedNotices(const accountEnded& e);
// nullopt for a payload that is not one.
std::optional<accountEnded> readAccountEnded(const std::string& payload);

// The pending sign-in without taking it: the form may be shown and posted
// several times before its one successful post takes it.
Result<std::optional<pendingSignin>> peekPending(Store& s, const std::string& stateHash, std::int64_t now);

// Wrong passwords, counted in this instance's memory. Per (user name,
// address group): after `groupFails` within `window` that group is locked
// out of that name for `lockFor`; the real user elsewhere is not. Per user
// name over all groups: past `accountFree` within `window` each check of
// that name waits first, doubling from `slowStep` up to `slowMost`, so many
// groups together still get only a trickle of guesses and the real user is
// slowed, never locked out. Unknown names count the same way, so the
// answers tell nobody which names exist. Safe from any thread.
struct guardRules {
  int groupFails = 5;
  std::chrono::milliseconds lockFor{15 * 60 * 1000};
  int accountFree = 10;
  std::chrono::milliseconds window{15 * 60 * 1000};
  std::chrono::milliseconds slowStep{500};
  std::chrono::milliseconds slowMost{8000};
  std::size_t most = 100000;  // (name, group) entries kept at most
};

class loginGuard {
 public:
  explicit loginGuard(guardRules r = {}) : r_(r) {}
  // Milliseconds until the group may try this name again; 0: now.
  std::int64_t lockedFor(const std::string& name, const std::string& group, std::int64_t now);
  // How long a check of this name waits first.
  std::chrono::milliseconds delay(const std::string& name, std::int64_t now);
  void failed(const std::string& name, const std::string& group, std::int64_t now);
  // The group's count starts again; the name's own count does not (the
  // stranger's guesses elsewhere were not the real user's).
  void succeeded(const std::string& name, const std::string& group);

 private:
  struct count {
    std::int64_t start = 0;
    int fails = 0;
    std::int64_t lockedUntil = 0;
  };
  void sweep(std::int64_t now);
  guardRules r_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, count> groups_;
  std::map<std::string, count> names_;
  std::int64_t lastSweep_ = 0;
};

}  // namespace yarvo::server
