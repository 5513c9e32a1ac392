// The link to the public relay: one task per link that dials the relay,
// registers the room and serves the phones' streams until the session ends,
// then waits and tries again (1, 2, 4 ... 30 s; back to 1 s after a session
// longer than half a minute).
#include "phone/relay_link.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "app/secret.h"
#include "log/log.h"
#include "phone/phone.h"
#include "phone/relay_bridge.h"
#include "yamux/ws_stream.h"
#include "yamux/yamux.h"

namespace yarvo {

namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

std::string relayPublicURL(std::string base, std::string_view room) {
  if (auto i = base.find("wss://"); i != std::string::npos) base.replace(i, 6, "https://");
  if (auto i = base.find("ws://"); i != std::string::npos) base.replace(i, 5, "http://");
  return base + "/p/" + std::string(room) + "/";
}

namespace {

constexpr const char* kSignIn = "Sign in to your Yarvo account to use the link from anywhere";
constexpr const char* kRefused = "Sign in again - the Yarvo server refused this app";
constexpr const char* kUnreachable = "No internet or relay unreachable";

class link final : public relayLink, public std::enable_shared_from_this<link> {
 public:
  link(Executor ex, std::string base, std::string room, bool fresh)
      : base_(std::move(base)), room_(std::move(room)), fresh_(fresh), cancelled_(std::move(ex)) {}

  void cancel() override {
    std::shared_ptr<yamux::session> s;
    {
      std::lock_guard lk(mu_);
      s = sess_;
    }
    cancelled_.fire();
    if (s) s->close();
  }
  status get() override {
    std::lock_guard lk(mu_);
    return {state_, err_};
  }
  std::string publicURL() override {
    {
      std::lock_guard lk(mu_);
      if (!given_.empty()) return given_;
    }
    return relayPublicURL(base_, room_);
  }
  // The link the relay gave at registration (its X-Yarvo-Public-URL).
  void given(std::string url) {
    std::lock_guard lk(mu_);
    given_ = std::move(url);
  }

  void set(std::string state, std::string err) {
    std::lock_guard lk(mu_);
    state_ = std::move(state);
    err_ = std::move(err);
  }
  // The running session, so a cancel closes it at once; false when the
  // link was cancelled first.
  bool hold(std::shared_ptr<yamux::session> s) {
    std::lock_guard lk(mu_);
    sess_ = std::move(s);
    return !cancelled_.fired();
  }

  // The relay as it was when the link started: a new server comes with a new link.
  const std::string base_;
  const std::string room_;
  const bool fresh_;  // drawn for this switch-on: the relay may let it go with the link
  Signal cancelled_;

 private:
  std::mutex mu_;
  std::string state_ = "connecting", err_, given_;
  std::shared_ptr<yamux::session> sess_;
};

struct target {
  bool tls = false;
  std::string host, port, path;
};

bool parseURL(const std::string& u, target& t) {
  std::string rest;
  if (u.rfind("wss://", 0) == 0) {
    t.tls = true;
    rest = u.substr(6);
  } else if (u.rfind("ws://", 0) == 0) {
    rest = u.substr(5);
  } else {
    return false;
  }
  auto slash = rest.find('/');
  std::string hp = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "" : rest.substr(slash);
  t.port = t.tls ? "443" : "80";
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return false;
    t.host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') t.port = hp.substr(close + 2);
  } else if (auto c = hp.rfind(':'); c != std::string::npos) {
    t.host = hp.substr(0, c);
    t.port = hp.substr(c + 1);
  } else {
    t.host = hp;
  }
  return !t.host.empty() && !t.port.empty();
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The "error" of the server's JSON answer, when it is a short line of text.
std::string serverSentence(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return "";
  auto s = j["error"].get<std::string>();
  if (s.empty() || s.size() > 200) return "";
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return "";
  // The home page puts it in brackets within a sentence of its own.
  if (s.back() == '.') s.pop_back();
  return s;
}

struct dialed {
  StreamPtr stream;
  Error err;
  std::string publicURL;  // as the relay gave it; empty from an older one
};

dialed dialFailed(Error err) { return {nullptr, std::move(err), ""}; }

// The room's link from the relay's 101, when it is one a phone can open.
std::string givenURL(std::string_view u) {
  if (u.size() > 512 || (u.rfind("https://", 0) != 0 && u.rfind("http://", 0) != 0)) return "";
  for (char c : u)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return "";
  std::string out(u);
  if (out.back() != '/') out += '/';
  return out;
}

// Why the relay refused, for the home page. Its own sentence when it gives
// one (a server without a room domain takes no accounts' rooms), except
// for a refused key or sign-in, which signing in again mends.
std::string refusal(const std::string& body) {
  auto why = serverSentence(body);
  if (why.empty() || why == "This relay key or sign-in is not valid here") return kRefused;
  return why;
}

// The registration: TCP (and TLS) and the WebSocket handshake, all within
// the dial time-out.
template <class WS>
awaitable<Error> handshake(WS& ws, const target& t, const std::string& key, const std::string& token, bool fresh,
                           std::string& publicURL) {
  ws.set_option(websocket::stream_base::decorator([key, token, fresh](websocket::request_type& req) {
    req.set(http::field::user_agent, "Yarvo");
    if (!key.empty()) req.set("X-Yarvo-Relay-Key", key);
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (fresh) req.set("X-Yarvo-Room", "fresh");
  }));
  websocket::response_type res;
  std::string hostHdr = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (!(t.port == (t.tls ? "443" : "80"))) hostHdr += ":" + t.port;
  auto [ec] = co_await ws.async_handshake(res, hostHdr, t.path, useAwait);
  if (!ec) {
    publicURL = givenURL(res["X-Yarvo-Public-URL"]);
    co_return Error::none();
  }
  if (res.result() == http::status::forbidden) co_return Error::of(refusal(res.body()), errKind::refused);
  // A limit of the server's (too many rooms): its own sentence says which.
  if (res.result() == http::status::too_many_requests) {
    if (auto why = serverSentence(res.body()); !why.empty()) co_return Error::of(why);
  }
  co_return Error::of(lowerFirst(ec.message()));
}

awaitable<dialed> dial(Executor ex, std::string url, std::string key, std::string token, bool fresh,
                       std::chrono::milliseconds limit) {
  target t;
  if (!parseURL(url, t)) co_return dialFailed(Error::of("The relay address " + url + " is no ws:// or wss:// URL."));
  asio::ip::tcp::resolver res(ex);
  auto [rec, eps] = co_await res.async_resolve(t.host, t.port, useAwait);
  if (rec) co_return dialFailed(Error::of(lowerFirst(rec.message())));
  beast::tcp_stream tcp(ex);
  tcp.expires_after(limit);
  auto [cec, ep] = co_await tcp.async_connect(eps, useAwait);
  if (cec) co_return dialFailed(Error::of(lowerFirst(cec.message())));
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  std::string remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                            : ep.address().to_string() + ":" + std::to_string(ep.port());
  if (!t.tls) {
    auto ws = std::make_shared<wsOwnPlain>(std::move(tcp));
    std::string pub;
    auto err = co_await handshake(*ws, t, key, token, fresh, pub);
    if (err) co_return dialFailed(err);
    beast::get_lowest_layer(*ws).expires_never();
    co_return dialed{wsByteStream(ws, remote, 0), Error::none(), pub};
  }
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  auto ws = std::make_shared<wsOwnTLS>(std::move(tcp), ctx);
  auto& tls = ws->next_layer();
  SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, useAwait);
  if (hec) co_return dialFailed(Error::of(lowerFirst(hec.message())));
  std::string pub;
  auto err = co_await handshake(*ws, t, key, token, fresh, pub);
  if (err) co_return dialFailed(err);
  beast::get_lowest_layer(*ws).expires_never();
  co_return dialed{wsByteStream(ws, remote, 0), Error::none(), pub};
}

// One attempt and, when it succeeds, the whole relayed session.
awaitable<Error> relayOnce(std::shared_ptr<link> l, std::weak_ptr<phoneMode> w) {
  std::string token, key;
  Executor ex;
  relayTiming rt;
  {
    auto pm = w.lock();
    if (!pm) co_return Error::none();
    token = pm->deps().accountToken();
    ex = pm->picker() ? pm->picker()() : pm->executor();
    rt = pm->timing().relay;
  }
  if (const char* k = std::getenv("YARVO_RELAY_KEY")) key = k;
  if (token.empty() && key.empty()) co_return Error::of(kSignIn);
  auto d = co_await dial(ex, l->base_ + "/host/" + l->room_, key, token, l->fresh_, rt.dial);
  if (d.err) co_return d.err;
  yamux::config c;  // the server role, with the fixed settings
  auto sess = yamux::session::start(d.stream, c);
  if (!l->hold(sess)) {
    sess->close();
    co_return Error::none();
  }
  l->given(d.publicURL);
  l->set("online", "");
  logf("phone relay online: {}", l->room_);
  for (;;) {
    auto st = co_await sess->accept();
    if (!st.ok()) break;
    spawnDetached(ex, serveRelayed(w, st.value, rt));
  }
  sess->close();
  l->hold(nullptr);
  co_return Error::none();
}

awaitable<void> linkTask(std::shared_ptr<link> l, std::weak_ptr<phoneMode> w, relayTiming rt) {
  auto wait = rt.firstWait;
  for (;;) {
    if (l->cancelled_.fired()) co_return;
    auto began = Clock::now();
    auto err = co_await relayOnce(l, w);
    if (l->cancelled_.fired()) co_return;
    l->set("offline", err ? err.message() : kUnreachable);
    if (Clock::now() - began > rt.longSession) wait = rt.firstWait;
    if (co_await sleepOr(wait, l->cancelled_)) co_return;
    l->set("connecting", "");
    wait = std::min(wait * 2, rt.longestWait);
  }
}

}  // namespace

std::shared_ptr<relayLink> startRelay(phoneMode& pm, const std::string& room) {
  auto l = std::make_shared<link>(pm.executor(), pm.deps().relay ? pm.deps().relay() : relayURL(),
                                  room.empty() ? newRoomName() : room, room.empty());
  // Without credentials the first attempt fails at once anyway: say so
  // from the start rather than for an instant later.
  const char* key = std::getenv("YARVO_RELAY_KEY");
  if ((!key || !*key) && pm.deps().accountToken().empty()) l->set("offline", kSignIn);
  spawnDetached(pm.executor(), linkTask(l, pm.weak_from_this(), pm.timing().relay));
  return l;
}

}  // namespace yarvo
