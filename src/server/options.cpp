#include "server/options.h"

#include <cstdlib>
#include <optional>

#include "http/client.h"

namespace yarvo::server {

namespace {

parsedServerArgs fail(const std::string& why) {
  parsedServerArgs r;
  r.exit = 2;
  r.err = why + "\n" + serverUsage();
  return r;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string defaultServerData() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/yarvo-server";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/yarvo-server";
  return "yarvo-server-data";
}

std::string serverUsage() {
  return "Usage of yarvo-server:\n"
         "  -data string\n"
         "    \tdata folder: the SQLite database and the log (default " +
         defaultServerData() +
         ")\n"
         "  -db string\n"
         "    \tdatabase: sqlite:PATH or postgresql://user@host:port/name (default sqlite:DATA/yarvo-server.db)\n"
         "  -listen string\n"
         "    \taddress to serve on (default 127.0.0.1:7480)\n"
         "  -oidc-client-id string\n"
         "    \tthis server's client ID at the OpenID provider (secret from YARVO_OIDC_SECRET)\n"
         "  -oidc-issuer string\n"
         "    \tthe OpenID provider's issuer URL (default https://accounts.google.com)\n"
         "  -public-url string\n"
         "    \tthis server's external base URL, for redirect URIs (default from -listen)\n"
         "  -relay-keys string\n"
         "    \tfile of relay keys, one a line, that let a PC register a room without an account\n"
         "  -stun string\n"
         "    \tUDP address of the STUN responder, or off (default port 3478 on the -listen host)\n"
         "  -tls-cert string\n"
         "    \tPEM certificate chain; with -tls-key the server speaks HTTPS\n"
         "  -tls-key string\n"
         "    \tPEM private key\n"
         "  -trusted-proxy string\n"
         "    \ta TLS front (CIDR) whose X-Forwarded-For is believed; may be given several times\n";
}

parsedServerArgs parseServerOptions(const std::vector<std::string>& args) {
  parsedServerArgs r;
  auto& o = r.o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return fail("unexpected argument: " + a);
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      r.exit = 0;
      r.out = serverUsage();
      return r;
    }
    std::string* dst = nullptr;
    if (name == "listen") dst = &o.listen;
    else if (name == "data") dst = &o.data;
    else if (name == "public-url") dst = &o.publicURL;
    else if (name == "db") dst = &o.db;
    else if (name == "tls-cert") dst = &o.tlsCert;
    else if (name == "tls-key") dst = &o.tlsKey;
    else if (name == "oidc-issuer") dst = &o.issuer;
    else if (name == "oidc-client-id") dst = &o.clientID;
    else if (name == "stun") dst = &o.stun;
    else if (name == "relay-keys") dst = &o.relayKeys;
    else if (name != "trusted-proxy") return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (dst) {
      *dst = *value;
      continue;
    }
    auto c = parseCIDR(*value);
    if (c.err) return fail("invalid value \"" + *value + "\" for -trusted-proxy: " + c.err.message());
    o.trusted.push_back(c.value);
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) return fail("-tls-cert and -tls-key go together");
  if (o.listen.rfind(':') == std::string::npos) return fail("invalid value \"" + o.listen + "\" for -listen: no port");
  o.stunGiven = !o.stun.empty();
  if (o.stun.empty()) o.stun = o.listen.substr(0, o.listen.rfind(':')) + ":3478";
  if (o.data.empty()) o.data = defaultServerData();
  if (o.db.empty()) o.db = "sqlite:" + o.data + "/yarvo-server.db";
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
  if (!parseHTTPServer(o.issuer, srv, rest, why)) return fail("invalid value \"" + o.issuer + "\" for -oidc-issuer");
  return r;
}

}  // namespace yarvo::server
