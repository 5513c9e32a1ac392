// The phone side's routes: its few files, the login and the screen socket.
#include <cctype>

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
  bool keep = r.p.get().keep_alive();

  bool locked = false, on = false;
  {
    std::lock_guard lk(mu_);
    locked = guard_.lockedOut(ip, Clock::now());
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

  enum class verdict { right, wrong, lockedOut, off, passBusy, checkPass } v = verdict::wrong;
  std::string token;
  bool redrawn = false;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    if (!on_) {
      v = verdict::off;
    } else if (!guard_.begin(ip, now)) {
      v = verdict::lockedOut;
    } else if (pin.size() == pin_.size() && sameSecret(pin, pin_)) {
      guard_.right(ip);
      token = token_;
      v = verdict::right;
    } else {
      // Every PIN sent counts for the PC, with a password or without: a
      // guesser must not get PIN checks free by adding any password.
      if (!pin.empty() && guard_.wrongPIN(now)) {
        redrawPINLocked();
        redrawn = true;
      }
      if (!pass.empty()) v = guard_.passBegin(now) ? verdict::checkPass : verdict::passBusy;
    }
  }
  if (redrawn) {
    logLine("phone: too many wrong PINs; drew a new PIN");
    deps_.notify("Yarvo: new phone PIN", "Phones tried too many wrong PINs, so the PIN was changed.");
  }
  if (v == verdict::off) co_return co_await sendReply(r.s, jsonReply(errJSON(kSwitchedOff), req), keep);
  if (v == verdict::lockedOut) co_return co_await sendReply(r.s, jsonReply(errJSON(kLockedOut), req), keep);

  if (v == verdict::checkPass) {
    auto check = deps_.checkPass;
    bool right = co_await offload([check, pass] { return check(pass); });
    std::lock_guard lk(mu_);
    guard_.passEnd(right, Clock::now());
    if (!on_) {
      v = verdict::off;  // switched off while the check ran
    } else if (right) {
      guard_.right(ip);
      token = token_;
      v = verdict::right;
    } else {
      v = verdict::wrong;
    }
  }
  if (v == verdict::off) co_return co_await sendReply(r.s, jsonReply(errJSON(kSwitchedOff), req), keep);
  if (v == verdict::right) {
    logf("phone login from {}", ip);
    nlohmann::json ok = {{"ok", true}, {"t", token}, {"name", deps_.name}};
    co_return co_await sendReply(r.s, jsonReply(ok, req), keep);
  }
  co_await sleepFor(t_.wrongPause);
  if (v == verdict::passBusy) co_return co_await sendReply(r.s, jsonReply(errJSON(kPassBusy), req), keep);
  co_return co_await sendReply(r.s, jsonReply(errJSON(pass.empty() ? kWrongPIN : kWrongPass), req), keep);
}

}  // namespace yarvo
