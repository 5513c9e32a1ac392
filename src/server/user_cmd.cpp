#include "server/user_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "codec/cmdline.h"
#include "log/log.h"
#include "server/coord_store.h"
#include "server/local.h"
#include "server/local_totp.h"
#include "server/options.h"
#include "server/util.h"

namespace yarvo::server {

namespace {

std::string day(std::int64_t ms) { return utcText(ms, "%Y-%m-%d"); }

// The removed user's PCs leave the network: their node records go (their
// node tokens stop working and their addresses are held as for any removed
// PC). On PostgreSQL the running instances are told: they end the PCs'
// relay connections and phone rooms, and, through the coordination
// service's own channel, answer the polls of those nodes and their peers
// now. On SQLite the polls answer by their own time and the next call of
// each PC is refused.
Error dropNodes(Store& s, std::int64_t account, std::int64_t now) {
  auto keys = s.db().query("SELECT node_key FROM coord_nodes WHERE account = $1", {account});
  if (keys.err) return keys.err;
  coordStore cs(std::shared_ptr<Store>(&s, [](Store*) {}));
  std::vector<std::string> wake;
  accountEnded ended{account, {}};
  for (const auto& row : keys.value) {
    if (!row[0]) continue;
    auto w = cs.deregister(*row[0], now);
    if (w.err) return w.err;
    ended.keys.push_back(*row[0]);
    wake.push_back(*row[0]);
    wake.insert(wake.end(), w.value.begin(), w.value.end());
  }
  if (s.engine() != sqlEngine::postgresql) return Error::none();
  for (const auto& p : accountEndedNotices(ended))
    if (auto r = s.db().query("SELECT pg_notify($1, $2)", {std::string(kAccountChannel), p}); r.err) return r.err;
  // "w INSTANCE KEY ...": no instance is called "user-del", so every one
  // wakes its own; 100 keys a message keep it under NOTIFY's bound.
  for (std::size_t i = 0; i < wake.size(); i += 100) {
    std::string p = "w user-del";
    for (std::size_t j = i; j < wake.size() && j < i + 100; ++j) p += " " + wake[j];
    if (auto r = s.db().query("SELECT pg_notify($1, $2)", {std::string("yarvo_coord"), p}); r.err) return r.err;
  }
  return Error::none();
}

}  // namespace

std::string userUsage() {
  return "Usage: yarvo-server user COMMAND [NAME] [options]\n"
         "  user add NAME      add a user of this server's own sign-in\n"
         "  user passwd NAME   set a user's password\n"
         "  user del NAME      remove a user; its PCs are signed out\n"
         "  user list          list the users\n"
         "  user totp-reset NAME  turn a user's one-time codes off (a lost phone); the password alone signs in\n" +
         inviteUsage() +
         "Options:\n"
         "  -data string\n"
         "    \tdata folder, as for the server (default " +
         defaultServerData() +
         ")\n"
         "  -db string\n"
         "    \tdatabase, as for the server (default sqlite:DATA/yarvo-server.db)\n"
         "  -password-stdin\n"
         "    \tread the password from the first line of standard input, not the terminal\n"
         "  -public-url string\n"
         "    \tinvite: the server's external base URL (default: the one it last ran with)\n";
}

bool askPasswordOnTerminal(const std::string& prompt, std::string& into) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  termios old{};
  if (::tcgetattr(fd, &old) != 0) {
    ::close(fd);
    return false;
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  (void)::write(fd, prompt.data(), prompt.size());
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  into.clear();
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') into.push_back(c);
  ::tcsetattr(fd, TCSAFLUSH, &old);
  ::close(fd);
  if (!into.empty() && into.back() == '\r') into.pop_back();
  return true;
}

std::unique_ptr<Store> openCommandStore(std::string data, std::string db, std::ostream& err) {
  ::umask(077);
  if (data.empty()) data = defaultServerData();
  if (db.empty()) {
    if (!makeDirs(data)) {
      err << "data folder " << data << ": " << std::strerror(errno) << "\n";
      return nullptr;
    }
    db = "sqlite:" + data + "/yarvo-server.db";
  }
  auto opened = openStore(db);
  if (opened.err) {
    err << "database: " << opened.err.message() << "\n";
    return nullptr;
  }
  return std::move(opened.value);
}

int runUserCommand(const std::vector<std::string>& args, userIO io) {
  auto usageError = [&](const std::string& why) {
    io.err << why << "\n" << userUsage();
    return 2;
  };
  if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    if (args.empty()) return usageError("user: which command? (add, passwd, del, list, totp-reset, invite, invites)");
    io.out << userUsage();
    return 0;
  }
  const std::string& cmd = args[0];
  if (cmd == "invite" || cmd == "invites") return runInviteCommand(args, io);
  bool named = cmd == "add" || cmd == "passwd" || cmd == "del" || cmd == "totp-reset";
  if (!named && cmd != "list") return usageError("user: unknown command \"" + cmd + "\"");
  std::size_t optsAt = 1;
  std::string name;
  if (named) {
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') return usageError("user " + cmd + ": which user? (a NAME)");
    name = normalName(args[1]);
    optsAt = 2;
  }
  std::string data, db;
  bool fromStdin = false;
  std::vector<cmdOption> table = {cmdOption::text("data", data), cmdOption::text("db", db),
                                  cmdOption::flagOf("password-stdin", fromStdin)};
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(optsAt), args.end());
  auto parsed = parseCommandLine(rest, table, bareWords::refuse, userUsage());
  if (parsed.exit >= 0) {
    io.out << parsed.out;
    io.err << parsed.err;
    return parsed.exit;
  }
  if (named) {
    if (auto why = nameProblem(name); !why.empty()) {
      io.err << "user " << cmd << ": \"" << args[1] << "\": " << why << "\n";
      return 2;
    }
  }

  // The new password first: nothing is opened or changed for a user who
  // mistyped it.
  std::string password;
  if (cmd == "add" || cmd == "passwd") {
    if (fromStdin) {
      if (!std::getline(io.in, password)) password.clear();
      if (!password.empty() && password.back() == '\r') password.pop_back();
    } else {
      std::string again;
      if (!io.askTerminal || !io.askTerminal("Password for " + name + ": ", password)) {
        io.err << "user " << cmd << ": no terminal to ask for the password on; give -password-stdin and the password "
                  "on standard input\n";
        return 2;
      }
      if (auto why = passwordProblem(password); !why.empty()) {
        io.err << "user " << cmd << ": " << why << "\n";
        return 1;
      }
      io.askTerminal("The same password again: ", again);
      if (!sameSecret(password, again)) {
        io.err << "user " << cmd << ": the two passwords differ; nothing was changed\n";
        return 1;
      }
    }
    if (auto why = passwordProblem(password); !why.empty()) {
      io.err << "user " << cmd << ": " << why << "\n";
      return 1;
    }
  }

  auto opened = openCommandStore(data, db, io.err);
  if (!opened) return 1;
  Store& s = *opened;
  auto failed = [&](const Error& e) {
    io.err << "database: " << e.message() << "\n";
    s.close();
    return 1;
  };
  std::int64_t now = wallMillis();
  int status = 0;
  if (cmd == "add" || cmd == "passwd") {
    auto h = hashPassword(password, io.argon);
    if (h.err) return failed(h.err);
    auto r = cmd == "add" ? addLocalUser(s, name, h.value, now) : setLocalPassword(s, name, h.value, now);
    if (r.err) return failed(r.err);
    if (!r.value) {
      io.err << (cmd == "add" ? "user add: there is a user \"" + name + "\" already\n"
                              : "user passwd: there is no user \"" + name + "\"\n");
      status = 1;
    } else {
      io.out << (cmd == "add" ? "added user " : "new password for user ") << name << "\n";
    }
  } else if (cmd == "del") {
    auto r = deleteLocalUser(s, name, now);
    if (r.err) return failed(r.err);
    if (!r.value) {
      io.err << "user del: there is no user \"" << name << "\"\n";
      status = 1;
    } else {
      if (auto e = dropNodes(s, *r.value, now)) return failed(e);
      io.out << "removed user " << name << "; its PCs are signed out\n";
    }
  } else if (cmd == "totp-reset") {
    auto r = resetTotp(s, name);
    if (r.err) return failed(r.err);
    if (!r.value) {
      io.err << "user totp-reset: there is no user \"" << name << "\"\n";
      status = 1;
    } else {
      io.out << "user " << name << " signs in with the password alone now; recovery codes removed\n";
    }
  } else {
    auto r = listLocalUsers(s);
    if (r.err) return failed(r.err);
    for (const auto& u : r.value) io.out << u.name << "\tadded " << day(u.created) << "\n";
  }
  s.close();
  return status;
}

Result<std::unique_ptr<sqlListener>> listenForEndedAccounts(const std::string& pgURL,
                                                            std::weak_ptr<coordService> coord,
                                                            std::weak_ptr<relayService> relay) {
  return listenPostgres(
      pgURL, {kAccountChannel},
      [coord, relay](const std::string&, const std::string& p) {
        auto e = readAccountEnded(p);
        if (!e) return;
        if (auto c = coord.lock()) c->dropNodes(e->keys);
        if (auto r = relay.lock()) r->dropOwner("acct:" + std::to_string(e->account));
        logf("acct: account {} ended: what its PCs held open here is closed", e->account);
      },
      {});
}

}  // namespace yarvo::server
