// The browser sign-in: a callback server of the attempt's own on a random
// loopback port, the start URL opened in the user's browser, and a watcher
// that ends the attempt by success, cancel, a newer sign-in or its deadline.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "account/account.h"
#include "account/call.h"
#include "account/signin.h"
#include "app/app.h"
#include "app/secret.h"
#include "app/uiserver.h"
#include "codec/codec.h"
#include "codec/signin_page.h"
#include "log/log.h"

namespace yarvo {

namespace {

// Callbacks that reach the account server in one attempt. With a callback
// value only those that carry it count, so a web page that found the port
// cannot use them up; an older server gives none, and then every
// well-formed callback counts.
constexpr int kMaxCallbacks = 5;

constexpr const char* kServerChanged = "The Yarvo server was changed during this sign-in.";

struct attempt {
  explicit attempt(Executor ex) : finished(ex), cancel(ex) {}
  Signal finished;  // fired once, by the first successful callback
  Signal cancel;    // the attempt's context: cancelled, superseded or finished
  std::atomic<bool> finishedOnce{false};
  std::atomic<int> callbacks{0};
  std::string verifier;  // never logged, never stored
  std::string cbAddr;    // "127.0.0.1:PORT", as the Host header must read
  std::string cbValue;   // the s= the server's redirect brings back; empty with an older server
  std::string base;      // the account service the attempt started at
  std::string startURL;  // offered on the home page once the browser did not bring the callback
  int run = 0;
  Clock::time_point deadline;
  std::shared_ptr<uiServer> srv;
};

// Hashes the text as it stands: for the verifier that is its hex digits, not the bytes behind
// them.
std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The path of a request target and the first values of "code" and "s".
void splitCallback(std::string_view target, std::string& path, std::string& code, std::string& s) {
  auto q = target.find('?');
  path = urlDecode(target.substr(0, q), true);
  code.clear();
  s.clear();
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  bool haveCode = false, haveS = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    auto eq = kv.find('=');
    std::string key = urlDecode(kv.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : urlDecode(kv.substr(eq + 1), true);
    if (key == "code" && !haveCode) {
      code = std::move(value);
      haveCode = true;
    } else if (key == "s" && !haveS) {
      s = std::move(value);
      haveS = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

bool sameValue(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Every answer closes its connection, so a browser never keeps one open
// past the attempt.
awaitable<bool> reply(beast::tcp_stream& s, http::response<http::string_body> r) {
  r.keep_alive(false);
  r.prepare_payload();
  // Bounds the write, so a browser that stops reading cannot hold the connection for longer than
  // ten seconds.
  s.expires_after(std::chrono::seconds(10));
  co_await http::async_write(s, r, useAwait);
  co_return false;
}

http::response<http::string_body> plain(http::status st, std::string text) {
  http::response<http::string_body> r{st, 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(text);
  return r;
}

awaitable<bool> callback(std::shared_ptr<account> acc, std::shared_ptr<attempt> a, beast::tcp_stream& s,
                         uiHeaderParser& p) {
  const auto& req = p.get();
  std::string path, code, value;
  splitCallback(req.target(), path, code, value);
  if (path != "/cb") co_return co_await reply(s, plain(http::status::not_found, "not found"));
  bool allowed = req[http::field::host] == a->cbAddr && req.method() == http::verb::get && isLowerHex(code, 48) &&
                 !a->cancel.fired() && (a->cbValue.empty() || sameValue(value, a->cbValue));
  if (!allowed || a->callbacks.fetch_add(1) + 1 > kMaxCallbacks)
    co_return co_await reply(s, plain(http::status::forbidden, "forbidden"));

  const auto& o = acc->options();
  auto fin = co_await acctCall(a->base, "POST", "/google/finish", "", nlohmann::json{{"code", code}, {"verifier", a->verifier}},
                               {"token", "email", "name"}, o.t.call);
  Error err = fin.err;
  if (!err && fin.get("token").size() != 64) err = Error::of(kUnreadable);
  // Another server chosen meanwhile: this one's token must not be kept for it.
  if (!err && a->base != acc->base()) err = Error::of(kServerChanged);
  std::string email = fin.get("email");
  if (!err) {
    err = co_await offload([acc, tok = fin.get("token"), email, name = fin.get("name")] {
      return acc->setAccount(tok, email, name);
    });
  }
  if (err) {
    co_return co_await reply(s, signinPage(false, "Sign-in did not work", err.message() + " Go back to Yarvo and try again."));
  }
  co_await reply(s, signinPage(true, "You are signed in",
                               "Signed in to Yarvo as " + email + ". You can close this tab and go back to Yarvo."));
  logLine("account: signed in");
  if (!a->finishedOnce.exchange(true)) a->finished.fire();
  asio::post(acc->executor(), [acc] { acc->afterSignIn(); });
  co_return false;
}

awaitable<void> watch(std::shared_ptr<account> acc, std::shared_ptr<attempt> a) {
  auto left = a->deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  std::size_t which = co_await firstOf(a->finished.wait(), a->cancel.wait(), sleepFor(left));
  bool timedOut = which == 2 && !a->finished.fired() && !a->cancel.fired();
  if (a->finished.fired()) co_await sleepFor(acc->options().t.linger);
  a->cancel.fire();
  a->srv->close();
  App& app = acc->app();
  std::lock_guard lk(app.mu);
  if (app.acctRun == a->run) {
    app.acctBusy = false;
    app.acctCancel = nullptr;
    app.acctURL.clear();
    if (timedOut) app.acctErr = kSignInTimedOut;
  }
}

// The start address goes on the home page, for any browser on this PC.
void offerLink(App& app, const attempt& a) {
  std::lock_guard lk(app.mu);
  if (app.acctRun == a.run && app.acctBusy) app.acctURL = a.startURL;
}

// A browser that has not brought the callback back in a while may never
// have come up (xdg-open can succeed without one).
awaitable<void> offerLinkLater(std::shared_ptr<account> acc, std::shared_ptr<attempt> a) {
  co_await firstOf(a->finished.wait(), a->cancel.wait(), sleepFor(acc->options().t.browserWait));
  if (!a->finished.fired() && !a->cancel.fired()) offerLink(acc->app(), *a);
}

}  // namespace

awaitable<Error> account::SignIn() {
  // A server that says so hands our value back to the callback; only an
  // older one, which has no info at all, is signed in without it.
  std::string at = base();
  auto info = co_await acctCall(at, "GET", "/info", "", std::nullopt, {}, o_.t.call);
  bool withValue = false;
  if (info.status == 200) {
    const auto& b = info.body;
    auto it = b.is_object() ? b.find("callback_value") : b.end();
    if (it == b.end() || !it->is_boolean() || !it->get<bool>()) co_return Error::of(kUnreadable);
    withValue = true;
    noteSignInWays(b);
  } else if (info.status != 404) {
    co_return info.err ? info.err : Error::of(kUnreadable);
  } else {
    noteSignInWays(nlohmann::json::object());
  }
  {
    std::lock_guard lk(app_.mu);
    // Cancelling only fires the old attempt's signal: no lock of ours.
    if (app_.acctCancel) app_.acctCancel();
  }
  uiTiming ut;
  ut.header = o_.t.cbHeader;
  auto l = uiServer::listen(ex_, "127.0.0.1:0", ut);
  if (l.err) co_return Error::of("Could not start the sign-in on this PC.");

  auto a = std::make_shared<attempt>(ex_);
  a->verifier = hexEncode(randomBytes(32));
  a->cbAddr = l.value->addr();
  if (withValue) a->cbValue = hexEncode(randomBytes(16));
  std::string port = a->cbAddr.substr(a->cbAddr.rfind(':') + 1);
  a->base = at;
  std::string startURL = at + "/google/start?port=" + port + "&ch=" + sha256Hex(a->verifier) +
                         (withValue ? "&cb=" + a->cbValue : "") + "&device=" + formEncode(app_.Name());
  a->startURL = startURL;
  a->deadline = Clock::now() + o_.t.signin;
  a->srv = l.value;
  auto self = shared_from_this();
  a->srv->serve([self, a](beast::tcp_stream& s, beast::flat_buffer&, uiHeaderParser& p) {
    return callback(self, a, s, p);
  });

  {
    std::lock_guard lk(app_.mu);
    a->run = ++app_.acctRun;
    app_.acctBusy = true;
    app_.acctErr.clear();
    app_.acctURL.clear();
    app_.acctCancel = [a] { a->cancel.fire(); };
  }
  spawnDetached(ex_, watch(self, a));

  if (const char* nb = std::getenv("YARVO_SIGNIN_NOBROWSER"); nb && *nb) {
    logf("signin url {}", startURL);
    offerLink(app_, *a);
    co_return Error::none();
  }
  auto open = o_.openBrowser ? o_.openBrowser : openStartURL;
  if (auto err = open(startURL)) {
    // The attempt stays open: any browser on this PC can take it from here.
    logf("signin: the browser could not be started ({})", err.message());
    offerLink(app_, *a);
    co_return Error::none();
  }
  spawnDetached(ex_, offerLinkLater(self, a));
  co_return Error::none();
}

void account::CancelSignIn() {
  std::function<void()> f;
  {
    std::lock_guard lk(app_.mu);
    f = std::move(app_.acctCancel);
    app_.acctCancel = nullptr;
    app_.acctBusy = false;
    app_.acctURL.clear();
  }
  if (f) f();
}

// Failures are sent with status 200 as well; the page's text tells them apart.
http::response<http::string_body> signinPage(bool success, const std::string& title, const std::string& text) {
  http::response<http::string_body> r{http::status::ok, 11};
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  r.body() = signinDocument(success, title, text);
  return r;
}

}  // namespace yarvo
