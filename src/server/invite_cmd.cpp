// "yarvo-server user invite" and "user invites": sign-up links for new
// users of the server's own accounts (server/invites.h).
#include <charconv>
#include <ostream>

#include "codec/cmdline.h"
#include "server/invites.h"
#include "server/options.h"
#include "server/user_cmd.h"
#include "server/util.h"

namespace yarvo::server {

namespace {

std::string utcTime(std::int64_t ms) { return utcText(ms, "%Y-%m-%d %H:%M UTC"); }

}  // namespace

std::string inviteUsage() {
  return "  user invite [-days 7]   print a one-time sign-up link for a new user\n"
         "  user invite -revoke ID  withdraw an invitation that was not used yet\n"
         "  user invites            list the invitations not used yet\n";
}

int runInviteCommand(const std::vector<std::string>& args, userIO io) {
  const std::string& cmd = args[0];
  std::string data, db, publicURL;
  std::int64_t days = 7, revoke = 0;
  auto whole = [](const std::string& name, std::int64_t& into, std::int64_t min, std::int64_t max) {
    return cmdOption{name, false, [name, &into, min, max](const std::string& v) {
                       std::int64_t n = 0;
                       auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                       if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < min || n > max)
                         return "invalid value \"" + v + "\" for -" + name + ": a whole number from " +
                                std::to_string(min) + " to " + std::to_string(max);
                       into = n;
                       return std::string();
                     }};
  };
  std::vector<cmdOption> table = {cmdOption::text("data", data), cmdOption::text("db", db)};
  if (cmd == "invite") {
    table.push_back(whole("days", days, 1, 365));
    table.push_back(whole("revoke", revoke, 1, INT64_MAX));
    table.push_back(cmdOption::text("public-url", publicURL));
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto parsed = parseCommandLine(rest, table, bareWords::refuse, userUsage());
  if (parsed.exit >= 0) {
    io.out << parsed.out;
    io.err << parsed.err;
    return parsed.exit;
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
  if (cmd == "invites") {
    auto r = pendingInvites(s, now);
    if (r.err) return failed(r.err);
    for (const auto& i : r.value)
      io.out << i.id << "\tmade " << utcTime(i.created) << "\tvalid until " << utcTime(i.expires) << "\n";
  } else if (revoke > 0) {
    auto r = revokeInvite(s, revoke, now);
    if (r.err) return failed(r.err);
    if (r.value) {
      io.out << "invitation " << revoke << " withdrawn\n";
    } else {
      io.err << "user invite: there is no open invitation " << revoke << " (see \"yarvo-server user invites\")\n";
      status = 1;
    }
  } else {
    if (publicURL.empty()) {
      auto u = recordedPublicURL(s);
      if (u.err) return failed(u.err);
      publicURL = u.value;
    }
    while (!publicURL.empty() && publicURL.back() == '/') publicURL.pop_back();
    if (publicURL.rfind("https://", 0) != 0 && publicURL.rfind("http://", 0) != 0) {
      io.err << "user invite: this server's address is not known yet: start the server once on this database, or "
                "give -public-url https://HOST\n";
      s.close();
      return 2;
    }
    auto r = createInvite(s, now, days * 24 * 60 * 60 * 1000);
    if (r.err) return failed(r.err);
    // The link alone on standard output, for a mail or a script; the rest
    // is for whoever typed the command.
    io.out << publicURL << "/r/acct/signup?invite=" << r.value.token << "\n";
    io.err << "invitation " << r.value.row.id << ": one new user, until " << utcTime(r.value.row.expires)
           << "; withdraw it with \"yarvo-server user invite -revoke " << r.value.row.id << "\"\n";
  }
  s.close();
  return status;
}

}  // namespace yarvo::server
