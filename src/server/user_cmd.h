#pragma once
// "yarvo-server user ...": the server's own accounts from the command line,
// on the same database a running server uses (SQLite takes turns through
// its lock; PostgreSQL is shared).
//
//   user add NAME      a new user; the password from the terminal (asked
//                      twice) or, with -password-stdin, the first line of
//                      standard input
//   user passwd NAME   a new password (signed-in PCs stay signed in)
//   user del NAME      the user goes; its sign-ins and network keys end
//   user list          the users, one a line
//   user invite        a one-time sign-up link (invite_cmd.cpp), and
//                      user invite -revoke ID, user invites
//   user totp-reset NAME  the one-time codes off, recovery codes gone
//
// -data and -db name the database as for the server.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "server/coord.h"
#include "server/password.h"
#include "server/relay_service.h"
#include "server/sql.h"
#include "server/store.h"

namespace yarvo::server {

struct userIO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Reads a password from the terminal without echo; false without one.
  bool (*askTerminal)(const std::string& prompt, std::string& into);
  argonParams argon{};
};

std::string userUsage();
// The database a user command works on: -db, or DATA/yarvo-server.db (the
// folders made private); null once the reason is written to err.
std::unique_ptr<Store> openCommandStore(std::string data, std::string db, std::ostream& err);
// args after "user"; the process's exit status.
int runUserCommand(const std::vector<std::string>& args, userIO io);
// "user invite" and "user invites" (args[0] is the command).
int runInviteCommand(const std::vector<std::string>& args, userIO io);
std::string inviteUsage();
// The terminal of this process, read with echo off.
bool askPasswordOnTerminal(const std::string& prompt, std::string& into);

// The running server's side of "user del" on PostgreSQL: each account that
// ends has its PCs' relay connections, polls and phone rooms here ended at
// once. Either service may be absent (tests).
Result<std::unique_ptr<sqlListener>> listenForEndedAccounts(const std::string& pgURL,
                                                            std::weak_ptr<coordService> coord,
                                                            std::weak_ptr<relayService> relay);

}  // namespace yarvo::server
