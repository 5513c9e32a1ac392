// The phone side's routes: its few files, the login and the screen socket.
#include <cctype>

#include "app/secret.h"
#include "codec/addr_group.h"
#include "log/log.h"
#include "phone/phone.h"
#include "proto/json.h"
#include "routes/static_files.h"

namespace yarvo {

namespace {

constexpr std::size_t kLoginBody = 4096;

const char* const kLockedOut = "Too many wrong PINs. Try again in 5 minutes.";
const char* const kSwitchedOff = "Phone control is switched off on the PC.";
const char* const kWrongPass = "Wrong password.";
const char* const kWrongPIN = "Wrong PIN.";
// The PC takes one password check every few seconds while a crowd guesses.
const char* const kPassBusy = "Too many wrong passwords. Try again in a few seconds.";
const char* const kPaused =
    "PIN logins are paused for a while because of many wrong PINs. Use the phone password, or a phone that has "
    "logged in before.";

// Only these leave the ui folder on the phone side: the desktop's pages
// carry the local UI's API and must not be reachable from the network.
std::string_view phoneFile(std::string_view path) {
  if (path == "/" || path == "/index.html") return "phone.html";
  static constexpr std::string_view allowed[] = {"/phone.html", "/phone.js", "/phone.css", "/logo.png",
                                                 "/icon-192.png"};
  for (auto a : allowed)
    if (path == a) return a.substr(1);
  return {};
}

httpReply fileReply(const uiFS& files, std::string_view path, const http::request_header<>& req) {
  std::string_view name = phoneFile(path);
  auto it = name.empty() ? files.end() : files.find(name);
  httpReply r;
  if (it == files.end()) {
    r = plainReply(http::status::not_found, "404 page not found", req);
  } else {
    r = httpReply{http::status::ok, req.version()};
    r.set(http::field::content_type, contentType(it->first));
    if (req.method() != http::verb::head) r.body().assign(it->second);
  }
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A string value whose key matches without regard to letter case; the
// first such key wins. Anything else counts as empty.
std::string field(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return {};
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == key[i];
    if (same) return it.value().is_string() ? it.value().get<std::string>() : std::string();
  }
  return {};
}

}  // namespace

loginBody parseLogin(std::string_view body) {
  auto parsed = parseObject(body);
  if (!parsed.ok()) return {};
  return {trimmed(field(parsed.value, "pin")), field(parsed.value, "pass")};
}

std::string phoneCookieHeader(std::string_view value, bool secure) {
  std::string c = std::string(kPhoneCookie) + "=" + std::string(value) + "; Max-Age=31536000; HttpOnly; SameSite=Strict";
  if (secure) c += "; Secure";
  return c;
}

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
    return std::string(part.substr(eq + 1));
  }
  return {};
}

std::string reqIP(std::string_view remote) {
  std::string_view host = remote;
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    if (close == std::string_view::npos || close + 1 >= remote.size() || remote[close + 1] != ':')
      return std::string(remote);
    host = remote.substr(1, close - 1);
  } else {
    auto colon = remote.rfind(':');
    // Without brackets, a host with a colon of its own has no port to split.
    if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
    host = remote.substr(0, colon);
  }
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (!ec && a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return std::string(host);
}

awaitable<bool> phoneMode::handle(phoneReq r) {
  http::request_header<> req = r.p.get().base();
  reqTarget t = splitTarget(req.target());
  if (t.path == "/papi/login") co_return co_await login(r);
  if (t.path == "/pws") co_return co_await pws(r);
  bool keep = r.p.get().keep_alive();
  // A body sent along with a page request is read and dropped, so the
  // connection can carry the next request.
  keep = co_await discardBody(r.s, r.buf, r.p, kMaxDiscard, t_.header) && keep;
  co_return co_await sendReply(r.s, fileReply(files_, t.path, req), keep);
}

awaitable<bool> phoneMode::login(phoneReq& r) {
  http::request_header<> req = r.p.get().base();
  const std::string ip = reqIP(r.remote);
  // Phones are never on the overlay, so there is no overlay prefix to name;
  // 100.64.0.0/10 addresses are each their own group all the same.
  const std::string group = addressGroup(ip);
  // Only a value of the form we hand out is looked up.
  std::string cookie = cookieValue(req[http::field::cookie], kPhoneCookie);
  if (cookie.size() != 32 || cookie.find_first_not_of("0123456789abcdef") != std::string::npos) cookie.clear();
  bool keep = r.p.get().keep_alive();

  bool locked = false, on = false;
  {
    std::lock_guard lk(mu_);
    locked = guard_.lockedOut(group, Clock::now());
    on = on_;
  }
  if (locked || !on) {
    // A login body is small and has usually come with the header: drained
    // briefly, so the phone reads the answer instead of a reset, but a
    // refused caller does not get to hold the connection with a slow body.
    keep = co_await discardBody(r.s, r.buf, r.p, kLoginBody, std::chrono::seconds(1)) && keep;
    co_return co_await sendReply(r.s, jsonReply(errJSON(locked ? kLockedOut : kSwitchedOff), req), keep);
  }

  loginBody sent;
  if (auto n = r.p.content_length(); n && *n > kLoginBody) {
    // Drained rather than cut off, so the phone reads the answer instead of a reset.
    keep = co_await discardBody(r.s, r.buf, r.p, kMaxDiscard, t_.header) && keep;
  } else if (auto read = co_await readSmallBody(r.s, r.buf, r.p, kLoginBody, t_.header); read.err) {
    keep = false;
  } else {
    sent = parseLogin(read.value.body());
  }
  const std::string& pin = sent.pin;
  const std::string& pass = sent.pass;

  enum class verdict { right, wrong, lockedOut, off, passBusy, checkPass, paused } v = verdict::wrong;
  std::string token, setCookie;
  pinCount counted = pinCount::counted;
  Clock::duration pauseFor{};
  bool secure = false;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    // A phone that logged in before is never paused, so a stranger with
    // the link cannot keep the owner's phone out.
    bool pausedHere = on_ && guard_.paused(now) && !knownLocked(cookie);
    auto pinRight = [this](const std::string& p, bool paused) {
      if (paused || p.empty()) return false;
      pinChecks_++;
      return p.size() == pin_.size() && sameSecret(p, pin_);
    };
    if (!on_) {
      v = verdict::off;
    } else if (pausedHere && pass.empty()) {
      // Neither checked nor counted: the answer tells nothing of the PIN.
      v = verdict::paused;
    } else if (!guard_.begin(group, now)) {
      v = verdict::lockedOut;
    } else if (pinRight(pin, pausedHere)) {
      guard_.right(group);
      guard_.pinsFresh();
      token = token_;
      v = verdict::right;
    } else {
      // Every PIN sent counts for the PC, with a password or without: a
      // guesser must not get PIN checks free by adding any password.
      if (!pin.empty() && !pausedHere) {
        counted = guard_.wrongPIN(now);
        if (counted != pinCount::counted) {
          redrawPINLocked();
          pauseFor = guard_.pauseEnd() - now;
        }
      }
      if (!pass.empty()) v = guard_.passBegin(now) ? verdict::checkPass : verdict::passBusy;
    }
    if (v == verdict::right) setCookie = rememberLocked(cookie);
    secure = r.viaRelay && relay_ && relay_->publicURL().starts_with("https://");
  }
  if (counted != pinCount::counted) {
    auto mins = std::max<long>(1, std::chrono::duration_cast<std::chrono::minutes>(pauseFor + 59s).count());
    logrf("phone-pin", "phone: too many wrong PINs; drew a new PIN, PIN logins from new phones paused for {} min",
          mins);
    // One notice per pause: a redraw within one says nothing new.
    if (counted == pinCount::paused)
      deps_.notify("Yarvo: phone PIN logins paused",
                   "Phones tried too many wrong PINs, so the PIN was changed and new phones cannot log in with a PIN "
                   "for " + std::to_string(mins) + (mins == 1 ? " minute." : " minutes."));
  }
  if (v == verdict::off) co_return co_await sendReply(r.s, jsonReply(errJSON(kSwitchedOff), req), keep);
  if (v == verdict::lockedOut) co_return co_await sendReply(r.s, jsonReply(errJSON(kLockedOut), req), keep);
  if (v == verdict::paused) {
    logrf("phone-pin-paused", "phone: PIN login from {} refused: PIN logins from new phones are paused", ip);
    co_return co_await sendReply(r.s, jsonReply(errJSON(kPaused), req), keep);
  }

  if (v == verdict::checkPass) {
    auto check = deps_.checkPass;
    bool right = co_await offload([check, pass] { return check(pass); });
    std::lock_guard lk(mu_);
    guard_.passEnd(right, Clock::now());
    if (!on_) {
      v = verdict::off;  // switched off while the check ran
    } else if (right) {
      guard_.right(group);
      token = token_;
      setCookie = rememberLocked(cookie);
      v = verdict::right;
    } else {
      v = verdict::wrong;
    }
  }
  if (v == verdict::off) co_return co_await sendReply(r.s, jsonReply(errJSON(kSwitchedOff), req), keep);
  if (v == verdict::right) {
    logf("phone login from {}", ip);
    nlohmann::json ok = {{"ok", true}, {"t", token}, {"name", deps_.name()}};
    auto reply = jsonReply(ok, req);
    reply.set(http::field::set_cookie, phoneCookieHeader(setCookie, secure));
    co_return co_await sendReply(r.s, std::move(reply), keep);
  }
  co_await sleepFor(t_.wrongPause);
  if (v == verdict::passBusy) co_return co_await sendReply(r.s, jsonReply(errJSON(kPassBusy), req), keep);
  co_return co_await sendReply(r.s, jsonReply(errJSON(pass.empty() ? kWrongPIN : kWrongPass), req), keep);
}

}  // namespace yarvo
