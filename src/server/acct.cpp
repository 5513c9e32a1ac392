#include "server/acct.h"

#include "codec/addr_group.h"
#include "log/log.h"
#include "server/request.h"

namespace yarvo::server {

using json = nlohmann::json;

struct acctService::state {
  acctConfig c;
  std::shared_ptr<Store> store;
  oidcClient oidc;
  rateLimiter limiter;
  state(acctConfig cfg, std::shared_ptr<Store> s)
      : c(std::move(cfg)), store(std::move(s)), oidc(c.oidc, c.oidcT), limiter(c.t.limitWindow) {}
};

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
  auto info = co_await st->oidc.discover();
  if (info.err) {
    logrf("acct-error", "acct start: {}", info.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  std::string state = randomHex(32), nonce = randomHex(32), verifier = randomHex(32);
  pendingSignin p{sha256Hex(state), ch, port, device, nonce, verifier, st->c.now() + st->c.t.pending.count(), cb};
  auto err = co_await offload([s = st->store, p] { return s->putPending(p); });
  if (err) {
    logrf("acct-error", "acct start: {}", err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  const std::string& auth = info.value.authorization;
  std::string to = auth + (auth.find('?') == std::string::npos ? "?" : "&") +
                   "response_type=code&client_id=" + urlEncode(st->c.oidc.clientID) +
                   "&redirect_uri=" + urlEncode(st->c.publicURL + st->c.prefix + "/acct/google/callback") +
                   "&scope=openid%20email%20profile&state=" + state + "&nonce=" + nonce +
                   "&code_challenge=" + base64urlEncode(sha256Raw(verifier)) + "&code_challenge_method=S256";
  co_return redirect(to, req);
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
  // The program's value proves to its callback that this redirect is ours,
  // not a page that guessed the port.
  co_return redirect("http://127.0.0.1:" + std::to_string(p.port) + "/cb?code=" + code + (p.cb.empty() ? "" : "&s=" + p.cb),
                     req);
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
  if (call == "info" && get) co_return jsonAnswer(http::status::ok, R"({"callback_value":true})", req);
  if (call == "google/start" && get) co_return co_await start(st_, req, addr);
  if (call == "google/callback" && get) co_return co_await callback(st_, req, addr);
  if (call == "google/finish" && post) co_return co_await finish(st_, req, addr);
  if (call == "keys" && get) co_return co_await keys(st_, req, addr);
  if (call == "logout" && post) co_return co_await logout(st_, req, addr);
  for (const char* known : {"info", "google/start", "google/callback", "google/finish", "keys", "logout"})
    if (call == known)
      co_return errorAnswer(http::status::method_not_allowed, "This address does not take that kind of request.", req);
  co_return errorAnswer(http::status::not_found, "There is nothing at this address.", req);
}

}  // namespace yarvo::server
