#pragma once
// The server's own accounts in the browser: the password check both sign-in
// forms share, the second step's form, and the users' own account page
// under PREFIX/acct/account (password, one-time codes, recovery codes,
// signing out everywhere).
//
// The account page has a cookie of its own (__Host- on https, HttpOnly,
// SameSite=Strict) whose hash names a session row; before its sign-in the
// same cookie holds a value no row has, which only binds the form's CSRF
// value to this browser. Signing in gives a new value, so a value planted
// before is worth nothing after.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/acct.h"
#include "server/limits.h"

namespace yarvo::server {

// What the account service shares with these pages; `keep` holds it alive.
struct localSide {
  const acctConfig* c = nullptr;
  std::shared_ptr<Store> store;
  rateLimiter* limiter = nullptr;
  loginGuard* guard = nullptr;
  hashGate* gate = nullptr;
  std::shared_ptr<void> keep;
};

// A user name and password as typed, checked under the lock-out, the
// per-name slowing and the hash gate. On a refusal `status` and
// `sentence` say what to answer; `storeDown` means a page of our fault.
struct passwordCheck {
  std::optional<std::int64_t> account;
  http::status status = http::status::ok;
  std::string sentence;
  bool storeDown = false;
};
awaitable<passwordCheck> checkLocalPassword(localSide s, std::string name, std::string password, std::string group);

// After the right password: whether the account has a second step. The
// caller stores the half-signed-in state under keyHash.
struct codeNeed {
  Error err;
  bool needed = false;
};
awaitable<codeNeed> secondStepNeeded(localSide s, std::int64_t account, std::string name, std::string keyHash,
                                     std::int64_t expires);
// The typed code (one-time or recovery) of the half-signed-in sign-in under
// keyHash, spent when right, counted as a wrong password when not.
struct codeCheck {
  std::optional<std::int64_t> account;
  http::status status = http::status::ok;
  std::string sentence;
  bool storeDown = false;
  bool gone = false;  // no half-signed-in sign-in (expired, or never)
};
awaitable<codeCheck> checkSecondCode(localSide s, std::string keyHash, std::string typed, std::string group);

// The second step's form: `action` takes csrf and code.
httpReply codeFormPage(http::status st, const std::string& action, const std::string& csrf, const std::string& error,
                       const httpRequest& req, const std::vector<std::string>& cookies = {});

// PREFIX/acct/account and below; nullopt when `call` is not one of them.
awaitable<std::optional<httpReply>> accountPages(localSide s, std::string call, const httpRequest& req,
                                                 std::string addr);

}  // namespace yarvo::server
