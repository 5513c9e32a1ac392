#include "server/acct.h"

#include "codec/addr_group.h"
#include "log/log.h"
#include "server/account_page.h"
#include "server/request.h"

namespace yarvo::server {

using json = nlohmann::json;

struct acctService::state {
  acctConfig c;
  std::shared_ptr<Store> store;
  oidcClient oidc;
  rateLimiter limiter;
  loginGuard guard;
  hashGate gate;
  signupPages signup;
  state(acctConfig cfg, std::shared_ptr<Store> s)
      : c(std::move(cfg)),
        store(std::move(s)),
        oidc(c.oidc, c.oidcT),
        limiter(c.t.limitWindow),
        guard(c.guard),
        gate(c.limits.hashAtOnce),
        signup(c, store, gate) {}
  bool oidcOn() const { return !c.oidc.clientID.empty(); }
  localSide side(std::shared_ptr<void> keep) { return {&c, store, &limiter, &guard, &gate, std::move(keep)}; }
};

static bool secureCookies(const std::string& publicURL) { return publicURL.rfind("https://", 0) == 0; }
std::string signinCookieName(const std::string& publicURL) {
  return secureCookies(publicURL) ? "__Host-yarvo-signin" : "yarvo-signin";
}

std::string signinCookie(const std::string& publicURL, const std::string& value, std::int64_t maxAgeSeconds) {
  return signinCookieName(publicURL) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds) +
         "; HttpOnly; SameSite=Lax" + (secureCookies(publicURL) ? "; Secure" : "");
}

// The browser's Origin, when it names one, must be ours. ("null" comes
// from browsers that hide it; the CSRF value still holds there.)
bool ourOrigin(const std::string& pub, const httpRequest& req) {
  auto o = req[http::field::origin];
  if (o.empty() || o == "null") return true;
  auto slash = pub.find('/', pub.find("://") + 3);
  return o == pub.substr(0, slash);
}

// The program's value proves to its callback that this redirect is ours,
// not a page that guessed the port.
std::string programCallback(const pendingSignin& p, const std::string& code) {
  return "http://127.0.0.1:" + std::to_string(p.port) + "/cb?code=" + code + (p.cb.empty() ? "" : "&s=" + p.cb);
}

namespace {

using stPtr = std::shared_ptr<acctService::state>;

const char* kFailTitle = "Sign-in did not work";
const char* kBusy = "The Yarvo server cannot sign you in right now. Try again in a few minutes.";
const char* kStoreDown = "The Yarvo server cannot answer right now. Try again in a few minutes.";
const char* kTooMany = "Too many requests from this address. Wait a minute and try again.";
const char* kSpent = "This sign-in has expired or was already used.";
const char* kTokenEnded = "This sign-in is not valid any more. Sign in again.";

httpReply failPage(http::status st, const std::string& text, const httpRequest& req) {
  return signinPage(st, false, kFailTitle, text, req);
}

httpReply redirect(const std::string& to, const httpRequest& req) {
  httpReply r{http::status::found, req.version()};
  r.set(http::field::location, to);
  r.set(http::field::cache_control, "no-store");
  r.set("Referrer-Policy", "no-referrer");
  r.keep_alive(req.keep_alive());
  r.prepare_payload();
  return r;
}

std::string addrOf(const stPtr& st, const httpRequest& req, const std::string& peer) {
  return clientAddress(peer, std::string(req["X-Forwarded-For"]), st->c.trusted);
}

// ---- the server's own sign-in form: its cookie and its CSRF value
//
// The pending sign-in's state travels in a cookie, never in an address, so
// it is in no history and no Referer. __Host- on https pins the cookie to
// this origin (Secure, no Domain, Path=/). SameSite=Lax: the browser comes
// from the program's link, a navigation from outside, and must still send
// it on the redirect to the form; a post from another site gets none.

std::string cookieName(const stPtr& st) { return signinCookieName(st->c.publicURL); }

std::string signinCookie(const stPtr& st, const std::string& value, std::int64_t maxAgeSeconds) {
  return server::signinCookie(st->c.publicURL, value, maxAgeSeconds);
}

// The form proves it was served to the holder of the cookie: a page of
// another site can make the browser post with the cookie, but cannot read
// the form to learn this.
std::string csrfOf(const std::string& state) { return sha256Hex("yarvo-signin-form " + state); }

bool ourOrigin(const stPtr& st, const httpRequest& req) { return server::ourOrigin(st->c.publicURL, req); }

std::string providerURL(const stPtr& st, const providerInfo& info, const pendingSignin& p, const std::string& state) {
  const std::string& auth = info.authorization;
  return auth + (auth.find('?') == std::string::npos ? "?" : "&") +
         "response_type=code&client_id=" + urlEncode(st->c.oidc.clientID) +
         "&redirect_uri=" + urlEncode(st->c.publicURL + st->c.prefix + "/acct/google/callback") +
         "&scope=openid%20email%20profile&state=" + state + "&nonce=" + p.nonce +
         "&code_challenge=" + base64urlEncode(sha256Raw(p.verifier)) + "&code_challenge_method=S256";
}

// ---- GET start

awaitable<httpReply> start(stPtr st, const httpRequest& req, std::string addr) {
  if (!st->limiter.allow("start", addressGroup(addr), st->c.limits.start, st->c.now()))
    co_return failPage(http::status::too_many_requests, kTooMany, req);
  auto q = parseQuery(req.target());
  std::string portText = q.get("port"), ch = q.get("ch"), device = q.get("device"), cb = q.get("cb");
  bool portOK = !portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos;
  int port = portOK ? std::stoi(portText) : 0;
  if (port < 1024 || port > 65535)
    co_return failPage(http::status::bad_request,
                       "The sign-in link from Yarvo has a bad port number. Go back to Yarvo and try again.", req);
  // cb goes back into a URL of ours: only its one exact form is taken.
  if (!isLowerHex(ch, 64) || (q.has("cb") && !isLowerHex(cb, 32)))
    co_return failPage(http::status::bad_request,
                       "The sign-in link from Yarvo is damaged. Go back to Yarvo and try again.", req);
  auto cps = printableCodePoints(device);
  if (!cps || *cps > 64)
    co_return failPage(http::status::bad_request,
                       "The PC name in the sign-in link is too long or not valid. Give the PC a shorter name in "
                       "Yarvo and try again.",
                       req);
  if (!st->c.local && !st->oidcOn())
    co_return failPage(http::status::service_unavailable,
                       "This Yarvo server has no way to sign in set up yet. Ask the person who runs it.", req);
  providerInfo info;
  if (!st->c.local) {
    auto d = co_await st->oidc.discover();
    if (d.err) {
      logrf("acct-error", "acct start: {}", d.err.message());
      co_return failPage(http::status::service_unavailable, kBusy, req);
    }
    info = d.value;
  }
  // With the server's own form the nonce and verifier are made too: the
  // form's OpenID button goes on with this same pending sign-in.
  std::string state = randomHex(32), nonce = randomHex(32), verifier = randomHex(32);
  pendingSignin p{sha256Hex(state), ch, port, device, nonce, verifier, st->c.now() + st->c.t.pending.count(), cb};
  auto err = co_await offload([s = st->store, p] { return s->putPending(p); });
  if (err) {
    logrf("acct-error", "acct start: {}", err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (!st->c.local) co_return redirect(providerURL(st, info, p, state), req);
  auto r = redirect(st->c.prefix + "/acct/signin", req);
  r.set(http::field::set_cookie, signinCookie(st, state, st->c.t.pending.count() / 1000));
  co_return r;
}

// ---- the server's own form: GET and POST signin, POST signin/oidc

struct formCall {
  std::string state;
  std::optional<pendingSignin> p;  // nullopt: no live sign-in behind the cookie
  Error err;
};

awaitable<formCall> formPending(stPtr st, const httpRequest& req) {
  formCall f;
  f.state = cookieOf(req, cookieName(st));
  if (!isLowerHex(f.state, 64)) co_return f;
  auto r = co_await offload([s = st->store, h = sha256Hex(f.state), now = st->c.now()] { return peekPending(*s, h, now); });
  f.err = r.err;
  f.p = r.value;
  co_return f;
}

signinForm formOf(const stPtr& st, const formCall& f) {
  signinForm s;
  s.csrf = csrfOf(f.state);
  s.device = f.p ? f.p->device : "";
  s.local = st->c.local;
  if (st->oidcOn()) s.oidc.push_back(st->c.oidcName);
  s.action = st->c.prefix + "/acct/signin";
  s.oidcAction = st->c.prefix + "/acct/signin/oidc";
  if (st->c.local && st->c.signup.open) s.signup = st->c.prefix + "/acct/signup";
  if (st->c.local) s.manage = st->c.prefix + "/acct/account";
  return s;
}

const char* kFormSpent =
    "This sign-in has expired or was already used. Go back to Yarvo and start it again.";

awaitable<httpReply> signinGet(stPtr st, const httpRequest& req, std::string addr) {
  if (!st->limiter.allow("start", addressGroup(addr), st->c.limits.start, st->c.now()))
    co_return failPage(http::status::too_many_requests, kTooMany, req);
  auto f = co_await formPending(st, req);
  if (f.err) {
    logrf("acct-error", "acct signin: {}", f.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (!f.p) co_return failPage(http::status::bad_request, kFormSpent, req);
  co_return signinFormPage(http::status::ok, formOf(st, f), req);
}

// The form's checks shared by both posts: the cookie's sign-in, the CSRF
// value and the Origin. An answer when one fails.
awaitable<std::optional<httpReply>> formRefused(stPtr st, const httpRequest& req, const formCall& f,
                                                const query& form) {
  if (f.err) {
    logrf("acct-error", "acct signin: {}", f.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (!f.p) co_return failPage(http::status::bad_request, kFormSpent, req);
  if (!ourOrigin(st, req) || !sameSecret(form.get("csrf"), csrfOf(f.state)))
    co_return failPage(http::status::forbidden,
                       "This sign-in page is out of date (a newer one was opened) or did not come from this Yarvo "
                       "server. Go back to Yarvo and start the sign-in again.",
                       req);
  co_return std::nullopt;
}

// From the right password to its code at most.
constexpr std::int64_t kCodeStepMs = 5 * 60 * 1000;

awaitable<httpReply> signedIn(stPtr st, const httpRequest& req, const formCall& f, std::int64_t accountID);

awaitable<httpReply> signinPost(stPtr st, const httpRequest& req, std::string addr) {
  std::string group = addressGroup(addr);
  auto f = co_await formPending(st, req);
  auto form = parseQuery("?" + req.body());
  if (auto no = co_await formRefused(st, req, f, form)) co_return std::move(*no);
  signinForm page = formOf(st, f);
  std::string name = normalName(form.get("name")), password = form.get("password");
  page.name = name.size() <= 64 ? name : "";
  if (!st->c.local) co_return failPage(http::status::not_found, "There is nothing at this address.", req);
  auto again = [&](http::status s, std::string why) {
    page.error = std::move(why);
    return signinFormPage(s, page, req);
  };
  auto c = co_await checkLocalPassword(st->side(st), name, password, group);
  if (c.storeDown) co_return failPage(http::status::service_unavailable, kBusy, req);
  if (!c.account) co_return again(c.status, c.sentence);
  // An account with one-time codes is signed in only once its code is
  // right: until then the server holds the half-done sign-in, under this
  // same cookie and no longer than the pending sign-in itself.
  auto need = co_await secondStepNeeded(st->side(st), *c.account, name, sha256Hex(f.state),
                                        std::min(f.p->expires, st->c.now() + kCodeStepMs));
  if (need.err) {
    logrf("acct-error", "acct signin: {}", need.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (need.needed) co_return codeFormPage(http::status::ok, st->c.prefix + "/acct/signin/code", csrfOf(f.state), "", req);
  st->guard.succeeded(name, group);
  co_return co_await signedIn(st, req, f, *c.account);
}

// The second step's post: its code, under the cookie of the first.
awaitable<httpReply> signinCodePost(stPtr st, const httpRequest& req, std::string addr) {
  std::string group = addressGroup(addr);
  auto f = co_await formPending(st, req);
  auto form = parseQuery("?" + req.body());
  if (auto no = co_await formRefused(st, req, f, form)) co_return std::move(*no);
  if (!st->c.local) co_return failPage(http::status::not_found, "There is nothing at this address.", req);
  auto c = co_await checkSecondCode(st->side(st), sha256Hex(f.state), form.get("code"), group);
  if (c.storeDown) co_return failPage(http::status::service_unavailable, kBusy, req);
  if (c.gone) {
    signinForm page = formOf(st, f);
    page.error = c.sentence;
    co_return signinFormPage(c.status, page, req);
  }
  if (!c.account) co_return codeFormPage(c.status, st->c.prefix + "/acct/signin/code", csrfOf(f.state), c.sentence, req);
  co_return co_await signedIn(st, req, f, *c.account);
}

// The end of the form's sign-in: the pending sign-in becomes the program's
// code and the browser goes on to the program's callback.
awaitable<httpReply> signedIn(stPtr st, const httpRequest& req, const formCall& f, std::int64_t accountID) {
  std::string code = randomHex(24);
  struct done {
    Error err;
    std::optional<pendingSignin> p;
  };
  auto d = co_await offload([s = st->store, h = sha256Hex(f.state), id = accountID, now = st->c.now(),
                             life = st->c.t.code.count(), ch = sha256Hex(code)]() -> done {
    // Taken only now: it is good for one sign-in, and wrong passwords
    // before did not use it up.
    auto t = s->takePending(h, now);
    if (t.err || !t.value) return {t.err, std::nullopt};
    if (auto e = s->putCode(ch, signinCode{id, t.value->challenge, t.value->device, now + life})) return {e, std::nullopt};
    return {Error::none(), t.value};
  });
  if (d.err) {
    logrf("acct-error", "acct signin: {}", d.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (!d.p) co_return failPage(http::status::bad_request, kFormSpent, req);
  logf("acct: signed in account {} (own account)", accountID);
  auto r = redirect(programCallback(*d.p, code), req);
  r.set(http::field::set_cookie, signinCookie(st, "", 0));
  co_return r;
}

// The form's "Sign in with NAME": on to the provider with the pending
// sign-in the cookie names; its callback ends it as without the form.
awaitable<httpReply> signinOIDC(stPtr st, const httpRequest& req, std::string addr) {
  if (!st->oidcOn()) co_return failPage(http::status::not_found, "There is nothing at this address.", req);
  if (!st->limiter.allow("start", addressGroup(addr), st->c.limits.start, st->c.now()))
    co_return failPage(http::status::too_many_requests, kTooMany, req);
  auto f = co_await formPending(st, req);
  if (auto no = co_await formRefused(st, req, f, parseQuery("?" + req.body()))) co_return std::move(*no);
  auto info = co_await st->oidc.discover();
  if (info.err) {
    logrf("acct-error", "acct start: {}", info.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  auto r = redirect(providerURL(st, info.value, *f.p, f.state), req);
  r.set(http::field::set_cookie, signinCookie(st, "", 0));
  co_return r;
}

// The sign-up page holds the state for the whole call.
awaitable<httpReply> signup(stPtr st, const httpRequest& req, std::string addr) {
  if (req.method() == http::verb::get) co_return co_await st->signup.get(req, std::move(addr));
  co_return co_await st->signup.post(req, std::move(addr));
}

// ---- GET callback

awaitable<httpReply> callback(stPtr st, const httpRequest& req, std::string) {
  auto q = parseQuery(req.target());
  std::string state = q.get("state");
  auto taken = co_await offload([s = st->store, h = sha256Hex(state), now = st->c.now()] {
    return s->takePending(h, now);
  });
  if (taken.err) {
    logrf("acct-error", "acct callback: {}", taken.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (state.empty() || !taken.value)
    co_return failPage(http::status::bad_request,
                       "This sign-in has expired or was already used. Go back to Yarvo and start it again.", req);
  pendingSignin p = *taken.value;
  // RFC 9207: a provider that names itself must be ours (a mix-up attack
  // sends the browser back with another provider's code).
  bool otherIssuer = q.has("iss") && q.get("iss") != st->c.oidc.issuer;
  if (q.has("error") || q.get("code").empty() || otherIssuer)
    co_return failPage(http::status::bad_request,
                       "The sign-in was cancelled or refused at the sign-in provider. Go back to Yarvo and try again.",
                       req);
  auto claims = co_await st->oidc.redeem(q.get("code"), p.verifier,
                                         st->c.publicURL + st->c.prefix + "/acct/google/callback", p.nonce);
  if (claims.err) {
    logrf("acct-error", "acct callback: {}", claims.err.message());
    if (!claims.err.is(errKind::refused)) co_return failPage(http::status::service_unavailable, kBusy, req);
    std::string who = p.device.empty() ? "this PC" : "\"" + p.device + "\"";
    co_return failPage(http::status::bad_request,
                       "Yarvo could not confirm the sign-in for " + who +
                           " with the sign-in provider. Go back to Yarvo and try again.",
                       req);
  }
  std::string code = randomHex(24);
  auto saved = co_await offload([s = st->store, c = claims.value, p, iss = st->c.oidc.issuer, now = st->c.now(),
                                 life = st->c.t.code.count(), h = sha256Hex(code)]() -> Result<std::int64_t> {
    auto a = s->upsertAccount(iss, c.sub, c.email, c.name, now);
    if (a.err) return {0, a.err};
    if (auto e = s->putCode(h, signinCode{a.value.id, p.challenge, p.device, now + life})) return {0, e};
    return {a.value.id, Error::none()};
  });
  if (saved.err) {
    logrf("acct-error", "acct callback: {}", saved.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  logf("acct: signed in account {}", saved.value);
  co_return redirect(programCallback(p, code), req);
}

// ---- POST finish

awaitable<httpReply> finish(stPtr st, const httpRequest& req, std::string addr) {
  if (!st->limiter.allow("finish", addressGroup(addr), st->c.limits.finish, st->c.now()))
    co_return errorAnswer(http::status::too_many_requests, kTooMany, req);
  finishBody fb = readFinish(req.body());
  std::string code = std::move(fb.code), verifier = std::move(fb.verifier);
  if (!isLowerHex(code, 48)) co_return errorAnswer(http::status::bad_request, "The sign-in request is not valid.", req);
  std::string token = randomHex(32);
  struct out {
    Error err;
    int status = 200;
    account a;
  };
  auto r = co_await offload([s = st->store, ch = sha256Hex(code), verifier, th = sha256Hex(token),
                             now = st->c.now()]() -> out {
    auto c = s->spendCode(ch);
    if (c.err) return {c.err, 503, {}};
    if (!c.value || c.value->expires <= now) return {Error::none(), 400, {}};
    // The program proves it started this sign-in: the challenge it sent at
    // start is the SHA-256 of the verifier only it knows.
    if (verifier.size() != 64 || !sameSecret(sha256Hex(verifier), c.value->challenge)) return {Error::none(), 403, {}};
    if (auto e = s->putToken(th, c.value->accountID, c.value->device, now)) return {e, 503, {}};
    auto acc = s->accountByID(c.value->accountID);
    if (acc.err) return {acc.err, 503, {}};
    return {Error::none(), 200, acc.value};
  });
  if (r.err) {
    logrf("acct-error", "acct finish: {}", r.err.message());
    co_return errorAnswer(http::status::service_unavailable, kStoreDown, req);
  }
  if (r.status == 400) co_return errorAnswer(http::status::bad_request, kSpent, req);
  if (r.status == 403) co_return errorAnswer(http::status::bad_request, "This sign-in could not be confirmed.", req);
  co_return jsonAnswer(http::status::ok, json{{"token", token}, {"email", r.a.email}, {"name", r.a.name}}.dump(), req);
}

// ---- GET keys, POST logout

awaitable<httpReply> keys(stPtr st, const httpRequest& req, std::string addr) {
  if (!st->limiter.allow("keys", addressGroup(addr), st->c.limits.keys, st->c.now()))
    co_return errorAnswer(http::status::too_many_requests, kTooMany, req);
  std::string token = bearer(req);
  std::string key = randomHex(32);
  auto r = co_await offload([s = st->store, th = sha256Hex(token), kh = sha256Hex(key),
                             exp = st->c.now() + st->c.t.authKey.count()]() -> Result<std::optional<account>> {
    auto a = s->tokenAccount(th);
    if (a.err || !a.value) return a;
    if (auto e = s->putAuthKey(kh, a.value->id, exp)) return {std::nullopt, e};
    return a;
  });
  if (r.err) {
    logrf("acct-error", "acct keys: {}", r.err.message());
    co_return errorAnswer(http::status::service_unavailable, kStoreDown, req);
  }
  if (!r.value) co_return errorAnswer(http::status::unauthorized, kTokenEnded, req);
  co_return jsonAnswer(http::status::ok,
                       json{{"auth_key", key}, {"email", r.value->email}, {"name", r.value->name}}.dump(), req);
}

// Not rate-limited: a sign-out must always reach the revocation.
awaitable<httpReply> logout(stPtr st, const httpRequest& req, std::string) {
  auto r = co_await offload([s = st->store, th = sha256Hex(bearer(req)), now = st->c.now()] {
    return s->revokeToken(th, now);
  });
  if (r.err) {
    logrf("acct-error", "acct logout: {}", r.err.message());
    co_return errorAnswer(http::status::service_unavailable, kStoreDown, req);
  }
  if (!r.value) co_return errorAnswer(http::status::unauthorized, kTokenEnded, req);
  co_return jsonAnswer(http::status::ok, R"({"ok":true})", req);
}

}  // namespace

acctService::acctService(acctConfig c, std::shared_ptr<Store> s)
    : st_(std::make_shared<state>(std::move(c), std::move(s))),
      redirect_(st_->c.publicURL + st_->c.prefix + "/acct/google/callback") {}

awaitable<std::optional<httpReply>> acctService::handle(const httpRequest& req, const std::string& peer) {
  std::string_view target = req.target();
  std::string path(target.substr(0, target.find('?')));
  std::string base = st_->c.prefix + "/acct/";
  if (path.rfind(base, 0) != 0) co_return std::nullopt;
  std::string call = path.substr(base.size());
  bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
  std::string addr = addrOf(st_, req, peer);
  // What this server does that older ones did not; a JSON object, so later
  // keys can join without breaking a program that reads it.
  if (call == "info" && get) {
    json ways = json::array();
    if (st_->oidcOn()) ways.push_back({{"name", st_->c.oidcName}});
    co_return jsonAnswer(http::status::ok, json{{"callback_value", true}, {"local", st_->c.local}, {"oidc", ways}}.dump(),
                         req);
  }
  if (call == "google/start" && get) co_return co_await start(st_, req, addr);
  if (call == "signin" && get) co_return co_await signinGet(st_, req, addr);
  if (call == "signin" && post) co_return co_await signinPost(st_, req, addr);
  if (call == "signin/oidc" && post) co_return co_await signinOIDC(st_, req, addr);
  if (call == "signup" && (get || post)) co_return co_await signup(st_, req, addr);
  if (call == "signin/code" && post) co_return co_await signinCodePost(st_, req, addr);
  if (auto page = co_await accountPages(st_->side(st_), call, req, addr)) co_return std::move(*page);
  if (call == "google/callback" && get) co_return co_await callback(st_, req, addr);
  if (call == "google/finish" && post) co_return co_await finish(st_, req, addr);
  if (call == "keys" && get) co_return co_await keys(st_, req, addr);
  if (call == "logout" && post) co_return co_await logout(st_, req, addr);
  for (const char* known : {"info", "google/start", "google/callback", "google/finish", "keys", "logout", "signin",
                            "signin/oidc", "signin/code", "signup"})
    if (call == known)
      co_return errorAnswer(http::status::method_not_allowed, "This address does not take that kind of request.", req);
  co_return errorAnswer(http::status::not_found, "There is nothing at this address.", req);
}

}  // namespace yarvo::server
