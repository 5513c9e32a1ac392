#include "server/signup.h"

#include "codec/addr_group.h"
#include "log/log.h"
#include "server/acct.h"
#include "server/invites.h"
#include "server/local.h"
#include "server/password.h"
#include "server/request.h"
#include "server/util.h"

namespace yarvo::server {

namespace {

const char* kBusy = "The Yarvo server cannot answer right now. Try again in a few minutes.";
const char* kSpent =
    "This invitation has expired, was already used or was withdrawn. Ask the person who runs this Yarvo server "
    "for a new one.";
const char* kInviteOnly =
    "This Yarvo server makes new accounts only by invitation. Ask the person who runs it for an invitation link.";

// The form's own cookie: the CSRF value is bound to it, so a page of
// another site can post to us but not with a value it could read. The
// invitation link usually comes from outside (a mail), so the first GET
// may arrive without the cookie; it is set then. Strict: only our own
// pages ever post the form.
std::string formCookieName(const acctConfig& c) {
  return c.publicURL.rfind("https://", 0) == 0 ? "__Host-yarvo-signup" : "yarvo-signup";
}
std::string formCookie(const acctConfig& c, const std::string& value, int maxAge) {
  return formCookieName(c) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) +
         "; HttpOnly; SameSite=Strict" + (c.publicURL.rfind("https://", 0) == 0 ? "; Secure" : "");
}
std::string csrfOf(const std::string& cookie) { return sha256Hex("yarvo-signup-form " + cookie); }

httpReply failPage(http::status st, const std::string& text, const httpRequest& req) {
  return signinPage(st, false, "Sign-up did not work", text, req);
}

// The program's pending sign-in behind the browser's sign-in cookie, if
// one is still alive.
awaitable<Result<std::optional<pendingSignin>>> pendingOf(const acctConfig& c, std::shared_ptr<Store> s,
                                                          const httpRequest& req) {
  std::string state = cookieOf(req, signinCookieName(c.publicURL));
  if (!isLowerHex(state, 64)) co_return Result<std::optional<pendingSignin>>{std::nullopt, Error::none()};
  co_return co_await offload([s, h = sha256Hex(state), now = c.now()] { return peekPending(*s, h, now); });
}

}  // namespace

signupPages::signupPages(const acctConfig& c, std::shared_ptr<Store> s, hashGate& gate)
    : c_(c), store_(std::move(s)), gate_(gate), limiter_(c.t.limitWindow) {}

awaitable<httpReply> signupPages::get(const httpRequest& req, std::string addr) {
  if (!c_.local) co_return failPage(http::status::not_found, "There is nothing at this address.", req);
  if (!limiter_.allow("page", addressGroup(addr), c_.limits.start, c_.now()))
    co_return failPage(http::status::too_many_requests,
                       "Too many requests from this address. Wait a minute and try again.", req);
  auto q = parseQuery(req.target());
  std::string token = q.get("invite");
  if (!q.has("invite") && !c_.signup.open) co_return failPage(http::status::forbidden, kInviteOnly, req);
  if (q.has("invite")) {
    if (!isLowerHex(token, 32)) co_return failPage(http::status::bad_request, kSpent, req);
    auto inv = co_await offload([s = store_, token, now = c_.now()] { return findInvite(*s, token, now); });
    if (inv.err) {
      logrf("acct-error", "acct signup: {}", inv.err.message());
      co_return failPage(http::status::service_unavailable, kBusy, req);
    }
    if (!inv.value) co_return failPage(http::status::bad_request, kSpent, req);
  }
  auto p = co_await pendingOf(c_, store_, req);
  if (p.err) {
    logrf("acct-error", "acct signup: {}", p.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  std::string cookie = cookieOf(req, formCookieName(c_));
  std::string setCookie;
  if (!isLowerHex(cookie, 64)) {
    cookie = randomHex(32);
    setCookie = formCookie(c_, cookie, 60 * 60);
  }
  signupForm f;
  f.csrf = csrfOf(cookie);
  f.invite = token;
  f.action = c_.prefix + "/acct/signup";
  if (p.value) {
    f.device = p.value->device.empty() ? "this PC" : p.value->device;
    f.back = c_.prefix + "/acct/signin";
  }
  co_return signupFormPage(http::status::ok, f, setCookie, req);
}

awaitable<httpReply> signupPages::post(const httpRequest& req, std::string addr) {
  if (!c_.local) co_return failPage(http::status::not_found, "There is nothing at this address.", req);
  std::string group = addressGroup(addr);
  auto form = parseQuery("?" + req.body());
  std::string cookie = cookieOf(req, formCookieName(c_));
  if (!isLowerHex(cookie, 64) || !ourOrigin(c_.publicURL, req) || !sameSecret(form.get("csrf"), csrfOf(cookie)))
    co_return failPage(http::status::forbidden,
                       "This sign-up page is out of date or did not come from this Yarvo server. Open the sign-up "
                       "link again.",
                       req);
  std::string token = form.get("invite");
  bool open = token.empty();
  if (open && !c_.signup.open) co_return failPage(http::status::forbidden, kInviteOnly, req);
  if (!open && !isLowerHex(token, 32)) co_return failPage(http::status::bad_request, kSpent, req);
  auto p = co_await pendingOf(c_, store_, req);
  if (p.err) {
    logrf("acct-error", "acct signup: {}", p.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  signupForm page;
  page.csrf = csrfOf(cookie);
  page.invite = token;
  page.action = c_.prefix + "/acct/signup";
  if (p.value) {
    page.device = p.value->device.empty() ? "this PC" : p.value->device;
    page.back = c_.prefix + "/acct/signin";
  }
  std::string name = normalName(form.get("name")), password = form.get("password");
  page.name = name.size() <= 64 ? name : "";
  auto again = [&](http::status s, std::string why) {
    page.error = std::move(why);
    return signupFormPage(s, page, "", req);
  };
  // Every post counts: a flood stops before it costs a hash or a query.
  if (!limiter_.allow("signup", group, c_.signup.posts, c_.now())) {
    limitHits::global().fired("acct-signup");
    co_return again(http::status::too_many_requests, "Too many tries from your network. Wait a minute and try again.");
  }
  if (auto why = nameProblem(name); !why.empty()) co_return again(http::status::bad_request, why);
  if (auto why = passwordProblem(password); !why.empty()) co_return again(http::status::bad_request, why);
  if (!sameSecret(password, form.get("password2")))
    co_return again(http::status::bad_request, "The two passwords differ. Enter the same password twice.");

  signupAsk ask{name, "", token, open ? group : "", c_.signup.groupPerDay, c_.signup.perDay, c_.now()};
  // What the answer is for each refusal, before and after the hash.
  auto refusal = [&](signupOutcome o) -> std::optional<httpReply> {
    switch (o) {
      case signupOutcome::made:
        return std::nullopt;
      case signupOutcome::nameTaken:
        return again(http::status::conflict, "There is a user \u201c" + name + "\u201d already. Choose another name.");
      case signupOutcome::inviteSpent:
        return failPage(http::status::bad_request, kSpent, req);
      case signupOutcome::groupFull:
        limitHits::global().fired("acct-signup-group");
        return again(http::status::too_many_requests,
                     "Enough accounts were made from your network today. Try again tomorrow, or ask the person who "
                     "runs this Yarvo server for an invitation.");
      case signupOutcome::serverFull:
        limitHits::global().fired("acct-signup-cap");
        return again(http::status::service_unavailable,
                     "This Yarvo server has made as many new accounts today as it takes in a day. Try again "
                     "tomorrow, or ask the person who runs it for an invitation.");
    }
    return std::nullopt;
  };
  auto check = co_await offload([s = store_, ask] { return signUp(*s, ask, false); });
  if (check.err) {
    logrf("acct-error", "acct signup: {}", check.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (auto no = refusal(check.value.outcome)) co_return std::move(*no);
  auto pass = gate_.enter();
  if (!pass) {
    limitHits::global().fired("acct-hash-busy");
    co_return again(http::status::service_unavailable,
                    "The Yarvo server is busy signing others in. Wait a moment and try again.");
  }
  auto h = co_await offload([password, argon = c_.argon] { return hashPassword(password, argon); });
  { auto released = std::move(pass); }  // the hash is over
  if (h.err) {
    logrf("acct-error", "acct signup: {}", h.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  ask.hash = h.value;
  auto made = co_await offload([s = store_, ask] { return signUp(*s, ask, true); });
  if (made.err) {
    logrf("acct-error", "acct signup: {}", made.err.message());
    co_return failPage(http::status::service_unavailable, kBusy, req);
  }
  if (auto no = refusal(made.value.outcome)) co_return std::move(*no);
  if (open)
    logf("acct: account {} made by open sign-up", made.value.account);
  else
    logf("acct: account {} made with invitation {}", made.value.account, made.value.invite);

  // Came from Yarvo's "Sign in": the new account goes on with that sign-in.
  if (p.value) {
    std::string code = randomHex(24);
    auto d = co_await offload([s = store_, h = p.value->stateHash, id = made.value.account, now = c_.now(),
                               life = c_.t.code.count(), ch = sha256Hex(code)]() -> Result<std::optional<pendingSignin>> {
      auto t = s->takePending(h, now);
      if (t.err || !t.value) return t;
      if (auto e = s->putCode(ch, signinCode{id, t.value->challenge, t.value->device, now + life})) return {std::nullopt, e};
      return t;
    });
    if (d.err) logrf("acct-error", "acct signup: {}", d.err.message());
    if (!d.err && d.value) {
      logf("acct: signed in account {} (own account, new)", made.value.account);
      httpReply r{http::status::found, req.version()};
      r.set(http::field::location, programCallback(*d.value, code));
      r.set(http::field::cache_control, "no-store");
      r.set("Referrer-Policy", "no-referrer");
      r.insert(http::field::set_cookie, signinCookie(c_.publicURL, "", 0));
      r.insert(http::field::set_cookie, formCookie(c_, "", 0));
      r.keep_alive(req.keep_alive());
      r.prepare_payload();
      co_return r;
    }
  }
  auto r = signinPage(http::status::ok, true, "Your account is ready",
                      "Your user name is \u201c" + name +
                          "\u201d. To use it, open Yarvo on your PC, click Sign in and enter this name and your "
                          "password.",
                      req);
  r.insert(http::field::set_cookie, formCookie(c_, "", 0));
  co_return r;
}

httpReply signupFormPage(http::status st, const signupForm& f, const std::string& cookie, const httpRequest& req) {
  httpReply r{st, req.version()};
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  // The invitation's token is in this page's address: no Referer may carry
  // it anywhere. (The form's post then names no Origin in some browsers;
  // the CSRF value holds there.)
  r.set("Referrer-Policy", "no-referrer");
  r.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  r.set("X-Frame-Options", "DENY");
  if (!cookie.empty()) r.insert(http::field::set_cookie, cookie);
  r.keep_alive(req.keep_alive());
  std::string intro = f.invite.empty() ? "Choose a user name and a password for your account on this Yarvo server."
                                       : "You are invited to this Yarvo server. Choose a user name and a password "
                                         "for your account.";
  if (!f.device.empty()) intro += " Yarvo then signs \u201c" + f.device + "\u201d in with it.";
  std::string body =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Create an account - "
      "Yarvo</title><style>" +
      signinFormStyle() + "</style></head><body><main><h1>Create your Yarvo account</h1><p>" + htmlEscape(intro) +
      "</p>";
  if (!f.error.empty()) body += "<p class=\"err\" role=\"alert\">" + htmlEscape(f.error) + "</p>";
  body += "<form method=\"post\" action=\"" + htmlEscape(f.action) + "\"><input type=\"hidden\" name=\"csrf\" value=\"" +
          htmlEscape(f.csrf) + "\">";
  if (!f.invite.empty()) body += "<input type=\"hidden\" name=\"invite\" value=\"" + htmlEscape(f.invite) + "\">";
  body += "<label for=\"name\">User name</label><input type=\"text\" id=\"name\" name=\"name\" value=\"" +
          htmlEscape(f.name) +
          "\" autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" maxlength=\"64\" required" +
          (f.name.empty() ? " autofocus" : "") +
          "><label for=\"password\">Password</label><input type=\"password\" id=\"password\" name=\"password\" "
          "autocomplete=\"new-password\" maxlength=\"1024\" required" +
          (f.name.empty() ? "" : " autofocus") +
          "><label for=\"password2\">Password again</label><input type=\"password\" id=\"password2\" "
          "name=\"password2\" autocomplete=\"new-password\" maxlength=\"1024\" required>"
          "<button type=\"submit\">Create account</button></form>";
  if (!f.back.empty()) body += "<p class=\"more\"><a href=\"" + htmlEscape(f.back) + "\">Back to sign-in</a></p>";
  body += "</main></body></html>";
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

}  // namespace yarvo::server
