#include "server/account_page.h"

#include <algorithm>

#include "codec/addr_group.h"
#include "codec/signin_page.h"
#include "log/log.h"
#include "qr/qr.h"
#include "server/local_totp.h"
#include "server/recovery.h"
#include "server/request.h"
#include "server/totp.h"

namespace yarvo::server {

namespace {

const char* kWrong = "The user name or the password is not right. Check both and try again.";
const char* kWrongCode = "That code is not right or was used already. Enter the newest code from your app.";
const char* kBusyNow = "The Yarvo server cannot answer right now. Try again in a few minutes.";
// Long enough for a visit; the page signs in again after.
constexpr std::int64_t kSessionMs = 60 * 60 * 1000;
// From the right password to its code.
constexpr std::int64_t kStepMs = 5 * 60 * 1000;

std::int64_t now(const localSide& s) { return s.c->now(); }

std::string minutesText(std::int64_t ms) {
  auto m = (ms + 59999) / 60000;
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

// ---- the shared checks

}  // namespace

awaitable<passwordCheck> checkLocalPassword(localSide s, std::string name, std::string password, std::string group) {
  passwordCheck out;
  auto refuse = [&](http::status st, std::string why) {
    out.status = st;
    out.sentence = std::move(why);
    return out;
  };
  // Every post counts, right or wrong: a flood is cut off before it costs
  // a hash.
  if (!s.limiter->allow("signin", group, s.c->limits.signin, now(s))) {
    limitHits::global().fired("acct-signin");
    co_return refuse(http::status::too_many_requests,
                     "Too many sign-in tries from your network. Wait a minute and try again.");
  }
  if (name.empty() || password.empty())
    co_return refuse(http::status::bad_request, "Enter your user name and your password.");
  if (name.size() > 64 || password.size() > 1024) co_return refuse(http::status::unauthorized, kWrong);
  if (auto left = s.guard->lockedFor(name, group, now(s)); left > 0) {
    limitHits::global().fired("acct-lockout");
    co_return refuse(http::status::too_many_requests, "Too many wrong passwords for this user from your network. Wait " +
                                                          minutesText(left) + " and try again.");
  }
  if (auto d = s.guard->delay(name, now(s)); d.count() > 0) co_await sleepFor(d);
  auto pass = s.gate->enter();
  if (!pass) {
    limitHits::global().fired("acct-hash-busy");
    co_return refuse(http::status::service_unavailable,
                     "The Yarvo server is busy signing others in. Wait a moment and try again.");
  }
  struct checked {
    Error err;
    std::optional<std::int64_t> account;  // nullopt: wrong name or password
  };
  auto c = co_await offload([st = s.store, name, password, argon = s.c->argon]() -> checked {
    auto u = findLocalUser(*st, name);
    if (u.err) return {u.err, std::nullopt};
    // An unknown name costs the same hash, so the time tells nothing.
    bool ok = checkPassword(password, u.value ? u.value->hash : decoyHash(argon));
    if (!ok || !u.value) return {Error::none(), std::nullopt};
    return {Error::none(), u.value->account};
  });
  { auto released = std::move(pass); }  // the hash is over
  if (c.err) {
    logrf("acct-error", "acct signin: {}", c.err.message());
    out.storeDown = true;
    co_return refuse(http::status::service_unavailable, kBusyNow);
  }
  if (!c.account) {
    s.guard->failed(name, group, now(s));
    co_return refuse(http::status::unauthorized, kWrong);
  }
  out.account = c.account;
  co_return out;
}

awaitable<codeNeed> secondStepNeeded(localSide s, std::int64_t account, std::string name, std::string keyHash,
                                     std::int64_t expires) {
  co_return co_await offload([st = s.store, account, name, keyHash, expires]() -> codeNeed {
    auto t = totpOf(*st, account);
    if (t.err) return {t.err, false};
    if (!t.value || !t.value->seed) return {Error::none(), false};
    if (auto e = putSecondStep(*st, keyHash, secondStep{account, name}, expires)) return {e, false};
    return {Error::none(), true};
  });
}

awaitable<codeCheck> checkSecondCode(localSide s, std::string keyHash, std::string typed, std::string group) {
  codeCheck out;
  auto refuse = [&](http::status st, std::string why) {
    out.status = st;
    out.sentence = std::move(why);
    return out;
  };
  auto down = [&](const Error& e) {
    logrf("acct-error", "acct code: {}", e.message());
    out.storeDown = true;
    return refuse(http::status::service_unavailable, kBusyNow);
  };
  if (!s.limiter->allow("signin", group, s.c->limits.signin, now(s))) {
    limitHits::global().fired("acct-signin");
    co_return refuse(http::status::too_many_requests,
                     "Too many sign-in tries from your network. Wait a minute and try again.");
  }
  auto step = co_await offload([st = s.store, keyHash, t = now(s)] { return secondStepOf(*st, keyHash, t); });
  if (step.err) co_return down(step.err);
  if (!step.value) {
    out.gone = true;
    co_return refuse(http::status::bad_request, "This sign-in has expired. Sign in again with your password.");
  }
  const std::string& name = step.value->name;
  if (typed.find_first_not_of(' ') == std::string::npos)
    co_return refuse(http::status::bad_request,
                     "Enter the code from your authenticator app, or one of your recovery codes.");
  // Wrong codes count as wrong passwords do: one lock-out for both.
  if (auto left = s.guard->lockedFor(name, group, now(s)); left > 0) {
    limitHits::global().fired("acct-lockout");
    co_return refuse(http::status::too_many_requests,
                     "Too many wrong tries for this user from your network. Wait " + minutesText(left) +
                         " and try again.");
  }
  if (auto d = s.guard->delay(name, now(s)); d.count() > 0) co_await sleepFor(d);
  if (!s.c->key) co_return down(Error::of("no key file loaded"));
  auto ok = typed.size() > 64 ? Result<bool>{false, Error::none()}
                              : co_await offload([st = s.store, k = s.c->key, id = step.value->account, typed,
                                                  t = now(s) / 1000] { return spendSecondCode(*st, *k, id, typed, t); });
  if (ok.err) co_return down(ok.err);
  if (!ok.value) {
    s.guard->failed(name, group, now(s));
    co_return refuse(http::status::unauthorized, kWrongCode);
  }
  s.guard->succeeded(name, group);
  if (auto e = co_await offload([st = s.store, keyHash] { return dropSecondStep(*st, keyHash); }))
    logrf("acct-error", "acct code: {}", e.message());
  out.account = step.value->account;
  co_return out;
}

namespace {

// ---- pages

httpReply htmlPage(http::status st, const std::string& title, const std::string& inner, const httpRequest& req,
                   const std::vector<std::string>& cookies, bool images = false) {
  httpReply r{st, req.version()};
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  r.set("Referrer-Policy", "same-origin");
  // The set-up's QR code is a data: image; no other page needs one.
  r.set("Content-Security-Policy", std::string("default-src 'none'; style-src 'unsafe-inline'; ") +
                                       (images ? "img-src data:; " : "") + "frame-ancestors 'none'");
  r.set("X-Frame-Options", "DENY");
  for (const auto& c : cookies) r.insert(http::field::set_cookie, c);
  r.keep_alive(req.keep_alive());
  r.body() =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      htmlEscape(title) + " - Yarvo</title><style>" + signinBaseStyle() + signinFormStyle() +
      // Taller than the window: it scrolls from its top rather than
      // centring out of reach.
      "body{height:auto;min-height:100%;align-items:flex-start}main{margin:auto}[hidden]{display:none!important}"
      "section{margin:26px 0 0;padding:22px 0 0;border-top:1px solid #2a3563}"
      "h2{margin:0 0 8px;font-size:17px;color:#fff}"
      "section p{margin:6px 0;color:#c7cfe6;line-height:1.5}"
      ".ok{margin:18px 0 0;padding:10px 12px;border-radius:8px;background:rgba(80,220,140,.12);"
      "border:1px solid rgba(80,220,140,.45);color:#a8f0c6;line-height:1.45}"
      ".qr{display:block;margin:14px auto;width:220px;height:220px;image-rendering:pixelated;border-radius:8px}"
      ".secret{font-family:ui-monospace,monospace;font-size:15px;letter-spacing:.08em;color:#fff;word-break:break-all}"
      "ol.codes{font-family:ui-monospace,monospace;font-size:14px;color:#fff;columns:2;column-gap:48px;margin:12px 0;"
      "padding-left:30px}ol.codes li{white-space:nowrap}"
      "button.small{height:38px;margin-top:12px}"
      "</style></head><body><main><h1>" +
      htmlEscape(title) + "</h1>" + inner + "</main></body></html>";
  r.prepare_payload();
  return r;
}

std::string hidden(const std::string& csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(csrf) + "\">";
}
std::string errorLine(const std::string& e) {
  return e.empty() ? "" : "<p class=\"err\" role=\"alert\">" + htmlEscape(e) + "</p>";
}

}  // namespace

httpReply codeFormPage(http::status st, const std::string& action, const std::string& csrf, const std::string& error,
                       const httpRequest& req, const std::vector<std::string>& cookies) {
  std::string inner =
      "<p>Open the authenticator app on your phone and enter its six-digit code for Yarvo. Lost the phone? Enter one "
      "of your recovery codes instead.</p>" +
      errorLine(error) + "<form method=\"post\" action=\"" + htmlEscape(action) + "\">" + hidden(csrf) +
      "<label for=\"code\">Code</label><input type=\"text\" id=\"code\" name=\"code\" autocomplete=\"one-time-code\" "
      "autocapitalize=\"none\" spellcheck=\"false\" maxlength=\"64\" required autofocus>"
      "<button type=\"submit\">Go on</button></form>";
  return htmlPage(st, "Enter your code", inner, req, cookies);
}

namespace {

// ---- the account page

bool secure(const localSide& s) { return s.c->publicURL.rfind("https://", 0) == 0; }
std::string cookieName(const localSide& s) { return secure(s) ? "__Host-yarvo-account" : "yarvo-account"; }
std::string accountCookie(const localSide& s, const std::string& v, std::int64_t maxAgeSeconds) {
  return cookieName(s) + "=" + v + "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds) + "; HttpOnly; SameSite=Strict" +
         (secure(s) ? "; Secure" : "");
}
std::string csrfOf(const std::string& v) { return sha256Hex("yarvo-account-form " + v); }

bool ourOrigin(const localSide& s, const httpRequest& req) {
  auto o = req[http::field::origin];
  if (o.empty() || o == "null") return true;
  const std::string& pub = s.c->publicURL;
  auto slash = pub.find('/', pub.find("://") + 3);
  return o == pub.substr(0, slash);
}

std::string hostOf(const std::string& url) {
  auto at = url.find("://");
  std::string h = url.substr(at == std::string::npos ? 0 : at + 3);
  return h.substr(0, h.find('/'));
}

struct visit {
  std::string cookie;  // 64 hex, or empty
  std::optional<std::int64_t> account;
  std::optional<totpState> user;
  std::int64_t codesLeft = 0;
  Error err;
};

awaitable<visit> visitOf(const localSide& s, const httpRequest& req) {
  visit v;
  v.cookie = cookieOf(req, cookieName(s));
  if (!isLowerHex(v.cookie, 64)) {
    v.cookie.clear();
    co_return v;
  }
  co_return co_await offload([st = s.store, v, t = now(s)]() mutable -> visit {
    auto a = accountSession(*st, sha256Hex(v.cookie), t);
    if (a.err || !a.value) {
      v.err = a.err;
      return v;
    }
    auto u = totpOf(*st, *a.value);
    auto n = recoveryCodesLeft(*st, *a.value);
    v.err = u.err ? u.err : n.err;
    if (u.value) v.account = a.value;
    v.user = u.value;
    v.codesLeft = n.value;
    return v;
  });
}

std::string base(const localSide& s) { return s.c->prefix + "/acct/account"; }

httpReply signinHere(const localSide& s, http::status st, const httpRequest& req, std::string cookie,
                     const std::string& error, const std::string& name = "") {
  std::vector<std::string> cookies;
  if (cookie.empty()) {
    cookie = randomHex(32);
    cookies.push_back(accountCookie(s, cookie, kSessionMs / 1000));
  }
  signinForm f;
  f.csrf = csrfOf(cookie);
  f.name = name;
  f.error = error;
  f.title = "Your Yarvo account";
  f.intro = "Sign in to change your password, set up one-time codes or sign out everywhere.";
  f.action = base(s) + "/signin";
  f.cookies = std::move(cookies);
  return signinFormPage(st, f, req);
}

httpReply mainPage(const localSide& s, http::status st, const httpRequest& req, const visit& v,
                   const std::string& notice, const std::string& error = "") {
  const std::string b = base(s), csrf = hidden(csrfOf(v.cookie));
  std::string inner = "<p>Signed in as <b>" + htmlEscape(v.user->name) + "</b> on " + htmlEscape(hostOf(s.c->publicURL)) +
                      ".</p>";
  if (!notice.empty()) inner += "<p class=\"ok\" role=\"status\">" + htmlEscape(notice) + "</p>";
  inner += errorLine(error);
  inner += "<section><h2>Password</h2><form method=\"post\" action=\"" + b + "/password\">" + csrf +
           "<input type=\"text\" name=\"name\" value=\"" + htmlEscape(v.user->name) +
           "\" autocomplete=\"username\" hidden>"
           "<label for=\"old\">Current password</label><input type=\"password\" id=\"old\" name=\"old\" "
           "autocomplete=\"current-password\" maxlength=\"1024\" required>"
           "<label for=\"new\">New password</label><input type=\"password\" id=\"new\" name=\"new\" "
           "autocomplete=\"new-password\" maxlength=\"1024\" required>"
           "<label for=\"new2\">New password again</label><input type=\"password\" id=\"new2\" name=\"new2\" "
           "autocomplete=\"new-password\" maxlength=\"1024\" required>"
           "<button type=\"submit\" class=\"small\">Change password</button></form></section>";
  inner += "<section><h2>One-time codes</h2>";
  if (!v.user->seed) {
    inner += "<p>Off. With one-time codes on, signing in also needs the code an authenticator app on your phone "
             "shows, so a stolen password alone is not enough.</p><form method=\"post\" action=\"" +
             b + "/totp/start\">" + csrf + "<button type=\"submit\" class=\"small\">Turn on one-time codes</button></form>";
  } else {
    inner += "<p>On. " + std::to_string(v.codesLeft) + " of " + std::to_string(kRecoveryCodes) +
             " recovery codes left.</p><form method=\"post\" action=\"" + b + "/recovery\">" + csrf +
             "<button type=\"submit\" class=\"small alt\">New recovery codes</button></form>"
             "<form method=\"post\" action=\"" +
             b + "/totp/off\">" + csrf +
             "<label for=\"offcode\">A code from your app, to turn them off</label><input type=\"text\" id=\"offcode\" "
             "name=\"code\" autocomplete=\"one-time-code\" maxlength=\"64\" required>"
             "<button type=\"submit\" class=\"small alt\">Turn off one-time codes</button></form>";
  }
  inner += "</section><section><h2>Sign out everywhere</h2><p>Every PC signed in with this account is signed out "
           "and must sign in again.</p><form method=\"post\" action=\"" +
           b + "/everywhere\">" + csrf +
           "<button type=\"submit\" class=\"small alt\">Sign out everywhere</button></form></section>"
           "<section><form method=\"post\" action=\"" +
           b + "/signout\">" + csrf + "<button type=\"submit\" class=\"small alt\">Sign out of this page</button></form>"
           "</section>";
  return htmlPage(st, "Your Yarvo account", inner, req, {});
}

std::string grouped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i && i % 4 == 0) out += ' ';
    out += s[i];
  }
  return out;
}

httpReply setupPage(const localSide& s, http::status st, const httpRequest& req, const visit& v,
                    const std::string& seed, const std::string& error) {
  std::string uri = otpauthURI("Yarvo " + hostOf(s.c->publicURL), v.user->name, seed);
  std::string inner =
      "<p>Scan this code with an authenticator app on your phone, then enter the six-digit code it shows.</p>" +
      errorLine(error) + "<img class=\"qr\" alt=\"QR code of the set-up link\" src=\"" + htmlEscape(qrDataURL(uri)) +
      "\"><p>No camera? Enter this key in the app instead:</p><p class=\"secret\" id=\"secret\">" +
      htmlEscape(grouped(base32Encode(seed, false))) + "</p><form method=\"post\" action=\"" + base(s) +
      "/totp/confirm\">" + hidden(csrfOf(v.cookie)) +
      "<label for=\"code\">Code from the app</label><input type=\"text\" id=\"code\" name=\"code\" "
      "autocomplete=\"one-time-code\" inputmode=\"numeric\" maxlength=\"16\" required autofocus>"
      "<button type=\"submit\">Turn on</button></form><p class=\"more\"><a href=\"" +
      base(s) + "\">Cancel</a></p>";
  return htmlPage(st, "Set up one-time codes", inner, req, {}, true);
}

httpReply codesPage(const localSide& s, const httpRequest& req, const std::string& lead,
                    const std::vector<std::string>& codes) {
  std::string inner = "<p class=\"ok\" role=\"status\">" + htmlEscape(lead) +
                      "</p><p>Keep these recovery codes somewhere safe, away from your phone. Each signs in once "
                      "in place of a code from the app. They are shown only now.</p><ol class=\"codes\" id=\"codes\">";
  for (const auto& c : codes) inner += "<li>" + htmlEscape(c) + "</li>";
  inner += "</ol><p class=\"more\"><a href=\"" + base(s) + "\">Back to your account</a></p>";
  return htmlPage(http::status::ok, "Your recovery codes", inner, req, {});
}

httpReply seeOther(const std::string& to, const httpRequest& req, const std::vector<std::string>& cookies) {
  httpReply r{http::status::see_other, req.version()};
  r.set(http::field::location, to);
  r.set(http::field::cache_control, "no-store");
  for (const auto& c : cookies) r.insert(http::field::set_cookie, c);
  r.keep_alive(req.keep_alive());
  r.prepare_payload();
  return r;
}

awaitable<httpReply> newSession(localSide s, const httpRequest& req, std::int64_t account) {
  std::string v = randomHex(32);
  auto e = co_await offload([st = s.store, h = sha256Hex(v), account, exp = now(s) + kSessionMs] {
    return putAccountSession(*st, h, account, exp);
  });
  if (e) {
    logrf("acct-error", "acct account: {}", e.message());
    co_return signinPage(http::status::service_unavailable, false, "Sign-in did not work", kBusyNow, req);
  }
  logf("acct: account page signed in for account {}", account);
  co_return seeOther(base(s), req, {accountCookie(s, v, kSessionMs / 1000)});
}

httpReply busy(const httpRequest& req) {
  return signinPage(http::status::service_unavailable, false, "Your Yarvo account", kBusyNow, req);
}

awaitable<httpReply> sessionPost(localSide s, std::string call, const httpRequest& req, std::string group, visit v) {
  auto form = parseQuery("?" + req.body());
  const std::int64_t id = *v.account;
  const std::string& name = v.user->name;
  auto reload = [&]() -> awaitable<visit> {
    auto again = co_await visitOf(s, req);
    co_return again;
  };
  if (call == "signout") {
    if (auto e = co_await offload([st = s.store, h = sha256Hex(v.cookie)] { return endAccountSession(*st, h); }))
      co_return busy(req);
    co_return seeOther(base(s), req, {accountCookie(s, "", 0)});
  }
  if (call == "everywhere") {
    auto n = co_await offload([st = s.store, id, t = now(s)] { return signOutEverywhere(*st, id, t); });
    if (n.err) {
      logrf("acct-error", "acct everywhere: {}", n.err.message());
      co_return busy(req);
    }
    logf("acct: account {} signed out everywhere ({} sign-ins)", id, n.value);
    auto r = signinPage(http::status::ok, true, "Signed out everywhere",
                        "Every sign-in of " + name +
                            " has ended. A PC that is running now goes offline when it next asks this server for its "
                            "network key, at the latest at its next start. Sign in again in Yarvo where you still want "
                            "to use this account.",
                        req);
    r.set(http::field::set_cookie, accountCookie(s, "", 0));
    co_return r;
  }
  if (call == "password") {
    std::string oldPw = form.get("old"), newPw = form.get("new"), again = form.get("new2");
    if (newPw != again) co_return mainPage(s, http::status::bad_request, req, v, "", "The two new passwords differ.");
    if (auto why = passwordProblem(newPw); !why.empty()) co_return mainPage(s, http::status::bad_request, req, v, "", why);
    auto c = co_await checkLocalPassword(s, name, oldPw, group);
    if (!c.account || *c.account != id) {
      std::string why = c.sentence == kWrong ? "The current password is not right." : c.sentence;
      co_return mainPage(s, c.status == http::status::ok ? http::status::unauthorized : c.status, req, v, "", why);
    }
    auto pass = s.gate->enter();
    if (!pass) co_return mainPage(s, http::status::service_unavailable, req, v, "", "The Yarvo server is busy. Try again.");
    auto h = co_await offload([newPw, argon = s.c->argon] { return hashPassword(newPw, argon); });
    { auto released = std::move(pass); }
    if (h.err) co_return busy(req);
    auto set = co_await offload([st = s.store, name, hash = h.value, t = now(s)] {
      return setLocalPassword(*st, name, hash, t);
    });
    if (set.err) co_return busy(req);
    co_return mainPage(s, http::status::ok, req, v, "Your password is changed. Signed-in PCs stay signed in.");
  }
  if (!s.c->key) co_return busy(req);
  const sealKey& k = *s.c->key;
  if (call == "totp/start") {
    if (v.user->seed) co_return mainPage(s, http::status::ok, req, v, "One-time codes are on already.");
    std::string seed = totpSeed();
    if (auto e = co_await offload([st = s.store, id, sealed = sealTotpSeed(k, id, seed)] {
          return setTotpPending(*st, id, sealed);
        }))
      co_return busy(req);
    co_return setupPage(s, http::status::ok, req, v, seed, "");
  }
  if (call == "totp/confirm") {
    if (v.user->seed) co_return mainPage(s, http::status::ok, req, v, "One-time codes are on already.");
    std::optional<std::string> seed;
    if (v.user->pending) seed = openTotpSeed(k, id, *v.user->pending);
    if (!seed) co_return mainPage(s, http::status::bad_request, req, v, "", "Start the set-up again.");
    auto step = totpVerify(*seed, form.get("code"), now(s) / 1000, -1);
    if (!step)
      co_return setupPage(s, http::status::unauthorized, req, v, *seed,
                          "That code is not right. Check the app's clock and enter the newest code.");
    auto rc = newRecoveryCodes(k, id);
    auto on = co_await offload([st = s.store, id, sealed = *v.user->pending, s1 = *step, h = rc.hashes] {
      return enableTotp(*st, id, sealed, s1, h);
    });
    if (on.err) co_return busy(req);
    if (!on.value) co_return mainPage(s, http::status::conflict, req, v, "", "The set-up was started again elsewhere. Start it again.");
    logf("acct: account {} turned one-time codes on", id);
    co_return codesPage(s, req, "One-time codes are on.", rc.codes);
  }
  if (call == "totp/off" || call == "recovery") {
    if (!v.user->seed) co_return mainPage(s, http::status::ok, req, v, "One-time codes are off already.");
  }
  if (call == "totp/off") {
    if (auto left = s.guard->lockedFor(name, group, now(s)); left > 0)
      co_return mainPage(s, http::status::too_many_requests, req, v, "",
                         "Too many wrong tries for this user from your network. Wait " + minutesText(left) +
                             " and try again.");
    auto ok = co_await offload([st = s.store, k = s.c->key, id, typed = form.get("code").substr(0, 64), t = now(s) / 1000] {
      return spendSecondCode(*st, *k, id, typed, t);
    });
    if (ok.err) co_return busy(req);
    if (!ok.value) {
      s.guard->failed(name, group, now(s));
      co_return mainPage(s, http::status::unauthorized, req, v, "", kWrongCode);
    }
    if (auto e = co_await offload([st = s.store, id] { return clearTotp(*st, id); })) co_return busy(req);
    logf("acct: account {} turned one-time codes off", id);
    auto fresh = co_await reload();
    if (!fresh.account) co_return busy(req);
    co_return mainPage(s, http::status::ok, req, fresh, "One-time codes are off. Your password alone signs you in.");
  }
  if (call == "recovery") {
    auto rc = newRecoveryCodes(k, id);
    if (auto e = co_await offload([st = s.store, id, h = rc.hashes] { return replaceRecoveryCodes(*st, id, h); }))
      co_return busy(req);
    co_return codesPage(s, req, "New recovery codes are made; the old ones no longer work.", rc.codes);
  }
  co_return errorAnswer(http::status::not_found, "There is nothing at this address.", req);
}

}  // namespace

awaitable<std::optional<httpReply>> accountPages(localSide s, std::string call, const httpRequest& req,
                                                 std::string addr) {
  if (call != "account" && call.rfind("account/", 0) != 0) co_return std::nullopt;
  if (!s.c->local) co_return errorAnswer(http::status::not_found, "There is nothing at this address.", req);
  std::string sub = call == "account" ? "" : call.substr(8);
  static const std::vector<std::string> posts = {"signin", "code",      "signout",   "everywhere", "password",
                                                 "totp/start", "totp/confirm", "totp/off", "recovery"};
  bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
  bool known = sub.empty() || std::find(posts.begin(), posts.end(), sub) != posts.end();
  if (!known) co_return errorAnswer(http::status::not_found, "There is nothing at this address.", req);
  if ((sub.empty() && !get) || (!sub.empty() && !post))
    co_return errorAnswer(http::status::method_not_allowed, "This address does not take that kind of request.", req);
  std::string group = addressGroup(addr);
  if (!s.limiter->allow("start", group, s.c->limits.start, now(s)))
    co_return signinPage(http::status::too_many_requests, false, "Your Yarvo account",
                         "Too many requests from this address. Wait a minute and try again.", req);
  auto v = co_await visitOf(s, req);
  if (v.err) {
    logrf("acct-error", "acct account: {}", v.err.message());
    co_return busy(req);
  }
  if (sub.empty()) {
    if (v.account) co_return mainPage(s, http::status::ok, req, v, "");
    co_return signinHere(s, http::status::ok, req, v.cookie, "");
  }
  // Every post: the form came from a page this cookie's holder was served.
  auto form = parseQuery("?" + req.body());
  if (v.cookie.empty() || !ourOrigin(s, req) || !sameSecret(form.get("csrf"), csrfOf(v.cookie)))
    co_return signinHere(s, http::status::forbidden, req, "",
                         "This page was out of date or did not come from this Yarvo server. Sign in again.");
  if (sub == "signin") {
    std::string name = normalName(form.get("name"));
    auto c = co_await checkLocalPassword(s, name, form.get("password"), group);
    if (c.storeDown) co_return busy(req);
    if (!c.account) co_return signinHere(s, c.status, req, v.cookie, c.sentence, name.size() <= 64 ? name : "");
    auto need = co_await secondStepNeeded(s, *c.account, name, sha256Hex(v.cookie), now(s) + kStepMs);
    if (need.err) {
      logrf("acct-error", "acct account: {}", need.err.message());
      co_return busy(req);
    }
    if (need.needed) co_return codeFormPage(http::status::ok, base(s) + "/code", csrfOf(v.cookie), "", req);
    s.guard->succeeded(name, group);
    co_return co_await newSession(s, req, *c.account);
  }
  if (sub == "code") {
    auto c = co_await checkSecondCode(s, sha256Hex(v.cookie), form.get("code"), group);
    if (c.storeDown) co_return busy(req);
    if (c.gone) co_return signinHere(s, c.status, req, v.cookie, c.sentence);
    if (!c.account) co_return codeFormPage(c.status, base(s) + "/code", csrfOf(v.cookie), c.sentence, req);
    co_return co_await newSession(s, req, *c.account);
  }
  if (!v.account) co_return signinHere(s, http::status::unauthorized, req, v.cookie, "Sign in again.");
  co_return co_await sessionPost(s, sub, req, group, v);
}

}  // namespace yarvo::server
