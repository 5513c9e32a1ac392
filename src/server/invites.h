#pragma once
// New users of the server's own accounts who make their account
// themselves: with a one-time sign-up link ("yarvo-server user invite"), or
// on the sign-in page when the server runs with -open-signup, within a
// daily count per address group and a server-wide one. Either way the
// account is made as "user add" makes it (server/local.h) and never takes
// a name that is in use.
//
// Blocking calls of the store's kind: call them through offload().
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/store.h"

namespace yarvo::server {

struct invite {
  std::int64_t id = 0;
  std::int64_t created = 0, expires = 0;
};

// A new sign-up link's token (32 lowercase hex, 128 random bits) and its
// row; only the token's hash is stored, so it is shown once.
struct newInvite {
  std::string token;
  invite row;
};
Result<newInvite> createInvite(Store& s, std::int64_t now, std::int64_t life);
// The invitations not used, revoked or expired, oldest first.
Result<std::vector<invite>> pendingInvites(Store& s, std::int64_t now);
// False when there was no such invitation still open.
Result<bool> revokeInvite(Store& s, std::int64_t id, std::int64_t now);
// The open invitation with this token, if there is one.
Result<std::optional<invite>> findInvite(Store& s, const std::string& token, std::int64_t now);

// One account made on the sign-up page.
struct signupAsk {
  std::string name;   // normalised and checked (nameProblem)
  std::string hash;   // of the checked password
  std::string token;  // the invitation's; empty: open sign-up
  std::string group;  // open sign-up: the address group it comes from
  int groupPerDay = 3;
  int perDay = 20;    // open sign-ups in the last 24 hours, server-wide
  std::int64_t now = 0;
};
enum class signupOutcome { made, nameTaken, inviteSpent, groupFull, serverFull };
struct signupDone {
  signupOutcome outcome = signupOutcome::made;
  std::int64_t account = 0;
  std::int64_t invite = 0;
};
// With write false only the checks run, so a post that cannot succeed
// costs no password hash; with write true they run again with the
// account's rows in one transaction: of two posts of one invitation, or
// two of one name, at most one makes an account, and the daily counts
// hold for posts that arrive together (PostgreSQL serialises open
// sign-ups on an advisory lock; SQLite has one writer anyway).
Result<signupDone> signUp(Store& s, const signupAsk& a, bool write);

// The running server's public URL, which "user invite" builds its link on
// when it is not told one.
Error recordPublicURL(Store& s, const std::string& url);
Result<std::string> recordedPublicURL(Store& s);

}  // namespace yarvo::server
