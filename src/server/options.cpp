#include "server/options.h"

#include <charconv>
#include <cstdlib>

#include "codec/cmdline.h"
#include "http/client.h"
#include "server/room_domain.h"

namespace yarvo::server {

namespace {

parsedServerArgs ended(cmdParsed c) {
  parsedServerArgs r;
  r.exit = c.exit;
  r.out = std::move(c.out);
  r.err = std::move(c.err);
  return r;
}

parsedServerArgs fail(const std::string& why) { return ended(commandLineError(why, serverUsage())); }

// "10s", "500ms", "2m"; at least a millisecond.
cmdOption durationOption(std::string name, std::chrono::milliseconds& into) {
  return {name, false, [name, &into](const std::string& v) {
            std::size_t digits = v.find_first_not_of("0123456789");
            std::string unit = digits == std::string::npos ? "" : v.substr(digits);
            std::int64_t scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60000 : 0;
            if (digits == 0 || digits == std::string::npos || digits > 9 || scale == 0 || std::stoll(v) == 0)
              return "invalid value \"" + v + "\" for -" + name + ": a time such as 10s or 500ms";
            into = std::chrono::milliseconds(std::stoll(v.substr(0, digits)) * scale);
            return std::string();
          }};
}

// A whole number of at least `min`; `what` is how the refusal describes it.
template <class T>
cmdOption wholeNumber(std::string name, T& into, T min, std::string what) {
  return {name, false, [name, &into, min, what](const std::string& v) {
            T n{};
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < min)
              return "invalid value \"" + v + "\" for -" + name + ": " + what;
            into = n;
            return std::string();
          }};
}

cmdOption countOption(std::string name, std::uint64_t& into) {
  return wholeNumber<std::uint64_t>(std::move(name), into, 0, "a whole number");
}

cmdOption number(std::string name, std::int64_t& into, std::int64_t min) {
  return wholeNumber(std::move(name), into, min, "a whole number of at least " + std::to_string(min));
}

cmdOption count(std::string name, int& into) {
  return wholeNumber(std::move(name), into, 1, "not a whole number from 1 up");
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string issuerName(const std::string& issuer) {
  httpServer s;
  std::string rest, why;
  if (!parseHTTPServer(issuer, s, rest, why) || s.host.empty()) return issuer;
  std::string host = s.host;
  if (host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos ||
      host.front() == '[')
    return host;
  std::vector<std::string> labels;
  for (std::size_t at = 0; at <= host.size();) {
    auto dot = host.find('.', at);
    if (dot == std::string::npos) dot = host.size();
    if (dot > at) labels.push_back(host.substr(at, dot - at));
    at = dot + 1;
  }
  if (labels.size() < 2) return host;
  std::size_t i = labels.size() - 2;
  // "example.co.uk": the domain is the label before the country's own level.
  static const char* second[] = {"co", "com", "org", "net", "ac", "gov", "edu"};
  if (labels.back().size() == 2 && i > 0)
    for (const char* x : second)
      if (labels[i] == x) --i;
  std::string name = labels[i];
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

std::string defaultServerData() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/yarvo-server";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/yarvo-server";
  return "yarvo-server-data";
}

std::string serverUsage() {
  return "Usage of yarvo-server:\n"
         "  -account-lookups int\n"
         "    \tlookups per account (all its PCs) per minute (default 300)\n"
         "  -account-new-keys int\n"
         "    \tnew PCs (node keys) per account per hour (default 20)\n"
         "  -account-nodes int\n"
         "    \tPCs per account (default 100)\n"
         "  -address-hold-days int\n"
         "    \tdays a removed PC's overlay address is kept for its ID (default 30)\n"
         "  -address-tries int\n"
         "    \trandom overlay addresses a registration tries before it gives up (default 16)\n"
         "  -conn-reserve int\n"
         "    \tdescriptors kept for the store, the log and the relay's links when -max-conns is 0 (default 256)\n"
         "  -data string\n"
         "    \tdata folder: the SQLite database and the log (default " +
         defaultServerData() +
         ")\n"
         "  -db string\n"
         "    \tdatabase: sqlite:PATH or postgresql://user@host:port/name (default sqlite:DATA/yarvo-server.db)\n"
         "  -head-time duration\n"
         "    \ttime for a whole request head (default 10s)\n"
         "  -key-file string\n"
         "    \tthe key that seals TOTP seeds; instances on one database need the same file (default DATA/yarvo-server.key)\n"
         "  -listen string\n"
         "    \taddress to serve on (default 127.0.0.1:7480)\n"
         "  -local-accounts\n"
         "    \tsign-in with this server's own users (yarvo-server user add NAME); on unless -oidc-client-id is given\n"
         "  -lookup-confirm-seconds int\n"
         "    \ta lookup no handshake follows leaves the peer sets after this (default 60)\n"
         "  -max-conns int\n"
         "    \topen connections at most; 0: the descriptor limit less -conn-reserve (default 0)\n"
         "  -node-lookups int\n"
         "    \tlookups per PC per minute (default 60)\n"
         "  -oidc-client-id string\n"
         "    \tthis server's client ID at the OpenID provider (secret from YARVO_OIDC_SECRET)\n"
         "  -oidc-issuer string\n"
         "    \tthe OpenID provider's issuer URL (default https://accounts.google.com)\n"
         "  -oidc-name string\n"
         "    \tthe provider's name on the sign-in page's \"Sign in with NAME\" (default from the issuer's host)\n"
         "  -open-signup\n"
         "    \tlet people make their own account of this server's on the sign-in page (a few a day per network)\n"
         "  -public-url string\n"
         "    \tthis server's external base URL, for redirect URIs (default from -listen)\n"
         "  -relay-address-conns int\n"
         "    \topen phone connections of one address group (IPv4 address, IPv6 /64) (default 64)\n"
         "  -relay-block-streams int\n"
         "    \ta room's streams one IPv4 /16 or IPv6 /48 may hold, outside the kept ones (default 64)\n"
         "  -relay-body-free int\n"
         "    \tbytes of a relayed body before -relay-body-rate applies (default 16384)\n"
         "  -relay-body-gap duration\n"
         "    \ta relayed body's next byte must come within this (default 10s)\n"
         "  -relay-body-rate int\n"
         "    \ta relayed body's bytes a minute, on average (default 65536)\n"
         "  -relay-group-streams int\n"
         "    \ta room's streams one address group may hold (default 16)\n"
         "  -relay-kept-streams int\n"
         "    \ta room's streams kept for requests with the phone's token or device cookie (default 128)\n"
         "  -relay-keys string\n"
         "    \tfile of relay keys, one a line, that let a PC register a room without an account\n"
         "  -relay-queue-bytes int\n"
         "    \tbytes the packet relay holds for one slow receiver; the oldest go first (default 1048576)\n"
         "  -relay-queue-frames int\n"
         "    \tpackets the packet relay holds for one slow receiver (default 512)\n"
         "  -relay-room-streams int\n"
         "    \tstreams to one room's PC at once (default 256)\n"
         "  -relay-write-seconds int\n"
         "    \ta packet relay receiver that takes nothing for this long is disconnected (default 10)\n"
         "  -room-domain string\n"
         "    \tserve each phone room at ROOM.DOMAIN (wildcard DNS and certificate); needed for account PCs\n"
         "  -rooms-claimed int\n"
         "    \tphone relay rooms one account or relay key may hold (default 50)\n"
         "  -rooms-online int\n"
         "    \tphone relay rooms of one account or relay key online at once (default 8)\n"
         "  -rooms-unused-days int\n"
         "    \tdays after which a room nobody registered is let go (default 180)\n"
         "  -signin-finishes int\n"
         "    \tsign-ins completed from one address (IPv6 /64) per minute (default 10)\n"
         "  -signups-per-day int\n"
         "    \taccounts -open-signup makes in 24 hours, server-wide (default 20)\n"
         "  -stun string\n"
         "    \tUDP address of the STUN responder, or off (default port 3478 on the -listen host)\n"
         "  -stun-rate int\n"
         "    \tSTUN answers a second to one IPv4 /24 or IPv6 /48 of sources (default 20)\n"
         "  -tls-cert string\n"
         "    \tPEM certificate chain; with -tls-key the server speaks HTTPS\n"
         "  -tls-key string\n"
         "    \tPEM private key\n"
         "  -trusted-proxy string\n"
         "    \ta TLS front (CIDR) whose X-Forwarded-For is believed; may be given several times\n"
         "The server's own users: yarvo-server user add|passwd|del NAME, yarvo-server user list|invite|invites (user -h for more)\n";
}

parsedServerArgs parseServerOptions(const std::vector<std::string>& args) {
  parsedServerArgs r;
  auto& o = r.o;
  bool localGiven = false;
  const std::vector<cmdOption> table = {
      countOption("conn-reserve", o.connReserve),
      number("account-lookups", o.accountLookups, 1),
      number("account-new-keys", o.accountNewKeys, 1),
      number("account-nodes", o.accountNodes, 1),
      number("address-hold-days", o.addressHoldDays, 0),
      number("address-tries", o.addressTries, 1),
      cmdOption::text("data", o.data),
      cmdOption::text("key-file", o.keyFile),
      cmdOption::text("db", o.db),
      durationOption("head-time", o.headTime),
      cmdOption::text("listen", o.listen),
      countOption("max-conns", o.maxConns),
      number("lookup-confirm-seconds", o.lookupConfirmSeconds, 1),
      number("node-lookups", o.nodeLookups, 1),
      number("signin-finishes", o.signinFinishes, 1),
      cmdOption::text("oidc-client-id", o.clientID),
      cmdOption::text("oidc-issuer", o.issuer),
      cmdOption::text("oidc-name", o.oidcName),
      {"local-accounts", true,
       [&o, &localGiven](const std::string& v) {
         o.localAccounts = v == "true";
         localGiven = true;
         return std::string();
       }},
      cmdOption::flagOf("open-signup", o.openSignup),
      count("signups-per-day", o.signupsPerDay),
      cmdOption::text("public-url", o.publicURL),
      countOption("relay-address-conns", o.addressConns),
      countOption("relay-block-streams", o.blockStreams),
      countOption("relay-body-free", o.bodyFree),
      durationOption("relay-body-gap", o.bodyGap),
      countOption("relay-body-rate", o.bodyRate),
      countOption("relay-group-streams", o.groupStreams),
      cmdOption::text("relay-keys", o.relayKeys),
      countOption("relay-kept-streams", o.keptStreams),
      countOption("relay-room-streams", o.roomStreams),
      cmdOption::text("room-domain", o.roomDomain),
      count("rooms-claimed", o.roomsClaimed),
      count("rooms-online", o.roomsOnline),
      count("rooms-unused-days", o.roomsUnusedDays),
      number("relay-queue-bytes", o.relayQueueBytes, 65536 + 32),
      number("relay-queue-frames", o.relayQueueFrames, 1),
      number("relay-write-seconds", o.relayWriteSeconds, 1),
      cmdOption::text("stun", o.stun),
      count("stun-rate", o.stunRate),
      cmdOption::text("tls-cert", o.tlsCert),
      cmdOption::text("tls-key", o.tlsKey),
      {"trusted-proxy", false,
       [&o](const std::string& v) {
         auto c = parseCIDR(v);
         if (c.err) return "invalid value \"" + v + "\" for -trusted-proxy: " + c.err.message();
         o.trusted.push_back(c.value);
         return std::string();
       }},
  };
  if (auto c = parseCommandLine(args, table, bareWords::refuse, serverUsage()); c.exit >= 0) return ended(std::move(c));
  if (o.tlsCert.empty() != o.tlsKey.empty()) return fail("-tls-cert and -tls-key go together");
  if (o.keptStreams > o.roomStreams) return fail("-relay-kept-streams is more than -relay-room-streams");
  if (o.addressConns > 1000000) return fail("invalid value for -relay-address-conns: too large");
  if (o.listen.rfind(':') == std::string::npos) return fail("invalid value \"" + o.listen + "\" for -listen: no port");
  o.stunGiven = !o.stun.empty();
  if (o.stun.empty()) o.stun = o.listen.substr(0, o.listen.rfind(':')) + ":3478";
  if (o.data.empty()) o.data = defaultServerData();
  if (o.db.empty()) o.db = "sqlite:" + o.data + "/yarvo-server.db";
  if (o.keyFile.empty()) o.keyFile = o.data + "/yarvo-server.key";
  // Both are URLs the HTTP client could call. One made from -listen is
  // checked without its port, which may be 0 (any free port).
  std::string publicCheck = o.publicURL;
  if (o.publicURL.empty()) {
    std::string host = o.listen;
    if (host.rfind("0.0.0.0:", 0) == 0 || host[0] == ':') host = "127.0.0.1" + host.substr(host.rfind(':'));
    o.publicURL = (o.tlsCert.empty() ? "http://" : "https://") + host;
    publicCheck = o.publicURL.substr(0, o.publicURL.rfind(':'));
  }
  o.publicURL = trimSlash(o.publicURL);
  o.issuer = trimSlash(o.issuer);
  httpServer srv;
  std::string rest, why;
  if (!parseHTTPServer(publicCheck, srv, rest, why))
    return fail("invalid value \"" + o.publicURL + "\" for -public-url");
  std::string serverHost = srv.host;
  if (!parseHTTPServer(o.issuer, srv, rest, why)) return fail("invalid value \"" + o.issuer + "\" for -oidc-issuer");
  if (!localGiven) o.localAccounts = o.clientID.empty();
  if (o.openSignup && !o.localAccounts)
    return fail("-open-signup makes accounts of the server's own: give -local-accounts too");
  if (o.oidcName.empty()) o.oidcName = issuerName(o.issuer);
  if (!o.roomDomain.empty()) {
    for (auto& ch : o.roomDomain) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto p = roomDomainProblem(o.roomDomain, serverHost); !p.empty())
      return fail("invalid value \"" + o.roomDomain + "\" for -room-domain: " + p);
  }
  return r;
}

}  // namespace yarvo::server
