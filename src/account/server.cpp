// The server choice on the Options page: the typed address, the check, the
// switch with its sign-out and re-link, and the sign-in button's words.
#include "account/server.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cstdlib>

#include "account/account.h"
#include "account/acct_net.h"
#include "account/call.h"
#include "app/app.h"
#include "log/log.h"

namespace yarvo {

namespace {

constexpr const char* kNotAnAddress =
    "That is not a server address. Type it as in a browser, for example https://yarvo.example.com.";
constexpr const char* kPlainHTTP =
    "Use https:// for this server: over plain http:// the account's sign-in would travel across the network "
    "unprotected. Plain http:// is only for a Yarvo server on this PC itself.";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool hostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::string ip = host;
  if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(ip, ec);
  return !ec && a.is_loopback();
}

std::string swapScheme(std::string u, std::string_view from, std::string_view to) {
  if (u.rfind(from, 0) == 0) u.replace(0, from.size(), to);
  return u;
}

Error notYarvo(const std::string& shown) {
  return Error::of(shown + " answered, but not as a Yarvo server does. Check the address.");
}

}  // namespace

Result<serverURLs> serverFromAddress(std::string_view typed) {
  std::string t = trim(typed);
  if (t.empty()) return {{}, Error::none()};
  for (char c : t)
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '@' || c == '\\' || c == 0x7f)
      return {{}, Error::of(kNotAnAddress)};
  std::string scheme = "https";
  std::string rest = t;
  if (auto at = t.find("://"); at != std::string::npos) {
    scheme = lower(t.substr(0, at));
    rest = t.substr(at + 3);
  }
  bool secure;
  if (scheme == "https" || scheme == "wss")
    secure = true;
  else if (scheme == "http" || scheme == "ws")
    secure = false;
  else
    return {{}, Error::of(kNotAnAddress)};

  auto slash = rest.find('/');
  std::string authority = lower(rest.substr(0, slash));
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/r";

  std::string host = authority, port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return {{}, Error::of(kNotAnAddress)};
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return {{}, Error::of(kNotAnAddress)};
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty() || host.front() == '.' || host.front() == '-') return {{}, Error::of(kNotAnAddress)};
  if (host.front() != '[')
    for (char c : host)
      if (!hostChar(c)) return {{}, Error::of(kNotAnAddress)};
  if (!port.empty()) {
    // ":" and one to five digits for 1 to 65535.
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return {{}, Error::of(kNotAnAddress)};
    for (std::size_t i = 1; i < port.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(port[i]))) return {{}, Error::of(kNotAnAddress)};
    long n = std::stol(port.substr(1));
    if (n < 1 || n > 65535) return {{}, Error::of(kNotAnAddress)};
  }
  if (!secure && !loopbackHost(host)) return {{}, Error::of(kPlainHTTP)};
  // The trailing dot of a fully qualified name is the same server.
  if (host.back() == '.') host.pop_back();

  std::string where = host + port + path;
  return {{std::string(secure ? "wss://" : "ws://") + where, std::string(secure ? "https://" : "http://") + where},
          Error::none()};
}

std::string serverAddress(const std::string& relay) {
  if (relay.empty()) return "";
  std::string u = swapScheme(swapScheme(relay, "wss://", "https://"), "ws://", "http://");
  auto scheme = u.find("://");
  auto slash = scheme == std::string::npos ? std::string::npos : u.find('/', scheme + 3);
  if (slash != std::string::npos && u.compare(slash, std::string::npos, "/r") == 0) u.erase(slash);
  return u;
}

std::string defaultServerAddress() { return serverAddress(relayURL(std::string())); }

awaitable<Result<nlohmann::json>> checkServer(serverURLs u, std::string shown, Clock::duration timeout) {
  auto info = co_await acctCall(u.control, "GET", "/acct/info", "", std::nullopt, {}, timeout);
  if (info.status == 0)
    co_return Result<nlohmann::json>{{}, Error::of("Yarvo could not reach " + shown + " (" + info.err.message() +
                                                    "). Check the address and that the server is running.")};
  if (info.status == 200) {
    auto it = info.body.is_object() ? info.body.find("callback_value") : info.body.end();
    if (it == info.body.end() || !it->is_boolean()) co_return Result<nlohmann::json>{{}, notYarvo(shown)};
    co_return Result<nlohmann::json>{info.body, Error::none()};
  }
  // An older server has no info yet; its health answer still tells it apart.
  if (info.status == 404) {
    auto health = co_await acctCall(u.control, "GET", "/health", "", std::nullopt, {}, timeout);
    auto ok = health.body.is_object() ? health.body.find("ok") : health.body.end();
    if (health.status == 200 && ok != health.body.end() && ok->is_boolean() && ok->get<bool>())
      co_return Result<nlohmann::json>{nlohmann::json::object(), Error::none()};
  }
  co_return Result<nlohmann::json>{{}, notYarvo(shown)};
}

std::string signInNameOf(const nlohmann::json& info) {
  if (!info.is_object()) return "";
  auto local = info.find("local");
  if (local != info.end() && local->is_boolean() && local->get<bool>()) return "";
  auto oidc = info.find("oidc");
  if (oidc == info.end() || !oidc->is_array() || oidc->size() != 1) return "";
  const auto& one = (*oidc)[0];
  auto name = one.is_object() ? one.find("name") : one.end();
  if (name == one.end() || !name->is_string()) return "";
  // A name is a word or two on a button, not a page of text.
  std::string n = trim(name->get<std::string>());
  if (n.size() > 40) return "";
  for (char c : n)
    if (static_cast<unsigned char>(c) < ' ') return "";
  return n;
}

awaitable<Error> account::SetServer(std::string typed) {
  if (relayFromEnv()) co_return Error::of(kServerFromEnv);
  auto u = serverFromAddress(typed);
  if (u.err) co_return u.err;
  {
    std::lock_guard lk(app_.mu);
    bool same = u.value.relay == app_.cfg.RelayURL && (u.value.relay.empty() || u.value.control == app_.cfg.ControlURL);
    if (same) co_return Error::none();
  }
  nlohmann::json info;
  bool builtIn = u.value.relay.empty();
  if (!builtIn) {
    auto c = co_await checkServer(u.value, serverAddress(u.value.relay), o_.t.call);
    if (c.err) co_return c.err;
    info = std::move(c.value);
  }

  // The old server's token means nothing to the new one, and must never
  // reach it: it leaves memory in the same step as the old address, and is
  // given back to the old server only.
  std::string oldBase = base();
  CancelSignIn();
  std::string tok;
  App::configSnap snap;
  {
    std::lock_guard lk(app_.mu);
    tok = std::move(app_.acctTok);
    app_.acctTok.clear();
    app_.acctErr.clear();
    app_.cfg.AcctTok.clear();
    app_.cfg.AcctEmail.clear();
    app_.cfg.AcctName.clear();
    app_.cfg.RelayURL = u.value.relay;
    app_.cfg.ControlURL = u.value.control;
    snap = app_.snapshotConfigLocked();
  }
  co_await offload([app = &app_, snap = std::move(snap)] { app->saveSnapshot(snap); });
  logf("account: the Yarvo server is now {}", builtIn ? "the built-in one" : serverAddress(u.value.relay));
  noteSignInWays(info);
  if (!tok.empty()) {
    spawnDetached(ex_, [](std::string b, std::string t, Clock::duration to) -> awaitable<void> {
      (void)co_await acctCall(std::move(b), "POST", "/logout", std::move(t), std::nullopt, {}, to);
    }(oldBase, tok, o_.t.call));
    // Takes the node away, ends the sessions and re-links phone mode.
    co_await clearAccount("");
  } else if (o_.relink) {
    o_.relink();
  }
  if (builtIn) spawnDetached(ex_, [](std::shared_ptr<account> a) -> awaitable<void> {
    co_await a->refreshServerInfo();
  }(shared_from_this()));
  co_return Error::none();
}

awaitable<void> account::refreshServerInfo() {
  auto info = co_await acctCall(base(), "GET", "/info", "", std::nullopt, {}, o_.t.call);
  // Unreachable says nothing about the server: the words stay as they were.
  if (info.status == 0) co_return;
  noteSignInWays(info.status == 200 ? info.body : nlohmann::json::object());
}

void account::noteSignInWays(const nlohmann::json& info) {
  auto name = signInNameOf(info);
  std::lock_guard lk(infoMu_);
  signInName_ = std::move(name);
}

std::string account::signInName() {
  std::lock_guard lk(infoMu_);
  return signInName_;
}

nlohmann::json account::serverState() {
  std::string relay;
  {
    std::lock_guard lk(app_.mu);
    relay = app_.cfg.RelayURL;
  }
  nlohmann::json st = {{"address", serverAddress(relay)}, {"default", defaultServerAddress()},
                       {"signin_with", signInName()}};
  if (const char* env = std::getenv("YARVO_RELAY"); env && *env) st["env"] = serverAddress(relayURL());
  return st;
}

void startServerInfo(const std::shared_ptr<account>& a) {
  if (!std::dynamic_pointer_cast<acctNet>(a->app().net)) return;
  spawnDetached(a->executor(), [](std::shared_ptr<account> acc) -> awaitable<void> {
    co_await acc->refreshServerInfo();
  }(a));
}

awaitable<nlohmann::json> serverRoute(std::shared_ptr<account> a, nlohmann::json body) {
  auto it = body.is_object() ? body.find("address") : body.end();
  if (it == body.end() || !it->is_string()) co_return nlohmann::json{{"error", "No server address was sent."}};
  auto err = co_await a->SetServer(it->get<std::string>());
  if (err) co_return nlohmann::json{{"error", err.message()}};
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace yarvo
