#include "phone/phone.h"

#include <cstdlib>

#include "app/secret.h"
#include "log/log.h"
#include "phone/server.h"
#include "phone/session.h"

namespace yarvo {

int phonePortFromEnv(int fallback) {
  const char* v = std::getenv("YARVO_PHONE_PORT");
  if (!v || !*v) return fallback;
  long n = 0;
  for (const char* c = v; *c; ++c) {
    if (*c < '0' || *c > '9') return fallback;
    n = n * 10 + (*c - '0');
    if (n > 65535) return fallback;
  }
  return n > 0 ? static_cast<int>(n) : fallback;
}

std::string phonePortBusyText(int port) {
  return "Could not open port " + std::to_string(port) +
         ". Another program may be using it. Choose another phone port beside the phone switch.";
}

namespace {

// Empty members as phoneDeps documents them, so that callers need not check.
phoneDeps filled(phoneDeps d) {
  if (!d.name) d.name = [] { return std::string(); };
  if (!d.hasPass) d.hasPass = [] { return false; };
  if (!d.checkPass) d.checkPass = [](const std::string&) { return false; };
  if (!d.setPass) d.setPass = [](const std::string&) { return Error::of("There is no phone password here."); };
  if (!d.room) d.room = [] { return std::string(); };
  if (!d.keepOn) d.keepOn = [](bool) {};
  if (!d.keepPort) d.keepPort = [](int) {};
  if (d.port < 1 || d.port > 65535) d.port = kDefaultPhonePort;
  if (!d.control) d.control = [] { return false; };
  if (!d.accountToken) d.accountToken = [] { return std::string(); };
  if (!d.notify) d.notify = [](const std::string&, const std::string&) {};
  return d;
}

}  // namespace

phoneMode::phoneMode(phoneDeps deps, Platform plat, Executor ex, ExecutorPicker pick, const uiFS& files, phoneTiming t)
    : deps_(filled(std::move(deps))),
      plat_(std::move(plat)),
      ex_(std::move(ex)),
      pick_(std::move(pick)),
      files_(files),
      t_(t),
      portFromEnv_(phonePortFromEnv(0) != 0),
      port_(phonePortFromEnv(deps_.port)),
      guard_(t.login) {}

phoneMode::~phoneMode() { (void)Set(false); }

std::shared_ptr<phoneMode> newPhone(phoneDeps deps, Platform plat, Executor ex, ExecutorPicker pick, const uiFS& files,
                                    phoneTiming t) {
  return std::make_shared<phoneMode>(std::move(deps), std::move(plat), std::move(ex), std::move(pick), files, t);
}

namespace {

// The port's server and a relay both hand their requests in here; a
// request that outlives phone mode finds nothing to serve.
awaitable<bool> phoneHandle(std::weak_ptr<phoneMode> w, phoneReq r) {
  // The locked pointer lives in the coroutine until handle() is done, so phone mode cannot be
  // destroyed under a running request.
  auto pm = w.lock();
  if (!pm) co_return false;
  co_return co_await pm->handle(std::move(r));
}

}  // namespace

Error phoneMode::Set(bool want) {
  std::lock_guard sw(setMu_);
  if (want) {
    {
      std::lock_guard lk(mu_);
      if (on_) return Error::none();
    }
    std::string room = deps_.room();
    int port = port_.load();
    auto l = phoneServer::listen(ex_, port);
    if (l.err) {
      logf("phone listen: {}", l.err.message());
      return Error::of(phonePortBusyText(port));
    }
    std::string token = newToken();
    {
      std::lock_guard lk(mu_);
      on_ = true;
      srv_ = l.value;
      pin_ = randDigits(6);
      token_ = std::move(token);
      guard_.reset();
      pinNote_.clear();
      relay_ = startRelay(*this, room);
    }
    std::weak_ptr<phoneMode> w = weak_from_this();
    l.value->serve(pick_, [w](phoneReq r) { return phoneHandle(w, std::move(r)); }, t_.header);
    logf("phone mode on: port {}", port);
    return Error::none();
  }

  std::shared_ptr<phoneServer> srv;
  std::shared_ptr<phoneSess> sess;
  std::shared_ptr<relayLink> relay;
  {
    std::lock_guard lk(mu_);
    if (!on_) return Error::none();
    srv = std::move(srv_);
    sess = std::move(sess_);
    relay = std::move(relay_);
    if (relay) relay->cancel();
    on_ = false;
    pin_.clear();
    token_.clear();
    pinNote_.clear();
  }
  // The session's own task closes its socket and says it ended.
  if (sess) sess->stop();
  if (srv) srv->stop(t_.shutdown);
  logLine("phone mode off");
  return Error::none();
}

Error phoneMode::SetPort(int port) {
  std::lock_guard sw(setMu_);
  if (port < 1 || port > 65535) return Error::of(kPhonePortRange);
  if (portFromEnv_)
    return Error::of("This start takes phone port " + std::to_string(port_.load()) +
                     " from YARVO_PHONE_PORT; start Yarvo without it to choose the port here.");
  if (port == port_.load()) return Error::none();
  bool on = false;
  {
    std::lock_guard lk(mu_);
    on = on_;
  }
  // setMu_ keeps phone mode from being switched meanwhile.
  if (!on) {
    port_ = port;
    return Error::none();
  }
  auto l = phoneServer::listen(ex_, port);
  if (l.err) {
    logf("phone listen: {}", l.err.message());
    return Error::of(phonePortBusyText(port));
  }
  std::shared_ptr<phoneServer> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(srv_);
    srv_ = l.value;
    port_ = port;
  }
  std::weak_ptr<phoneMode> w = weak_from_this();
  l.value->serve(pick_, [w](phoneReq r) { return phoneHandle(w, std::move(r)); }, t_.header);
  // A phone session already running keeps its connection: only new ones
  // come to the new port.
  if (old) old->stop(t_.shutdown);
  logf("phone mode moved to port {}", port);
  return Error::none();
}

void phoneMode::NewPIN() {
  bool fixed = deps_.hasPass();
  std::shared_ptr<phoneSess> sess;
  {
    std::lock_guard lk(mu_);
    if (!on_) return;
    pin_ = randDigits(6);
    token_ = newToken();
    pinNote_.clear();
    guard_.pinsFresh();
    known_.clear();
    sess = std::move(sess_);
    if (relay_ && !fixed) {
      relay_->cancel();
      relay_ = startRelay(*this, "");
    }
  }
  if (sess) sess->stop();
}

void phoneMode::ForgetPhones() {
  std::lock_guard lk(mu_);
  known_.clear();
}

bool phoneMode::knownLocked(std::string_view cookie) {
  if (cookie.empty()) return false;
  std::string h = sha256(cookie);
  bool found = false;
  // Every entry is compared, so the time taken tells nothing of which matched.
  for (const auto& k : known_) found = constEq(h, k) || found;
  return found;
}

std::string phoneMode::rememberLocked(std::string_view cookie) {
  if (!cookie.empty()) {
    std::string h = sha256(cookie);
    for (auto it = known_.begin(); it != known_.end(); ++it) {
      if (!constEq(h, *it)) continue;
      // Used again: the last to be forgotten.
      known_.erase(it);
      known_.push_back(std::move(h));
      return std::string(cookie);
    }
  }
  std::string value = newToken();
  known_.push_back(sha256(value));
  while (known_.size() > kKnownPhones) known_.pop_front();
  return value;
}

// The caller holds mu_. Token and session stay, so a phone already let in is not thrown out by
// others' guesses.
void phoneMode::redrawPINLocked() {
  pin_ = randDigits(6);
  pinNote_ = "The PIN was changed because phones tried too many wrong PINs.";
}

void phoneMode::Relink() {
  std::string room = deps_.room();
  std::shared_ptr<phoneSess> sess;
  {
    std::lock_guard lk(mu_);
    if (!on_) return;
    if (relay_) relay_->cancel();
    relay_ = startRelay(*this, room);
    token_ = newToken();
    sess = std::move(sess_);
  }
  if (sess) sess->stop();
}

void phoneMode::End() {
  std::shared_ptr<phoneSess> sess;
  {
    std::lock_guard lk(mu_);
    // The token stays valid, so the same phone may connect again without a login.
    sess = std::move(sess_);
  }
  if (sess) sess->stop();
}

void phoneMode::clearSess(const std::shared_ptr<phoneSess>& s) {
  s->stop();
  std::lock_guard lk(mu_);
  // A newer session may have taken the place of s by now, and it must not be cleared.
  if (sess_ == s) sess_.reset();
}

bool phoneMode::on() {
  std::lock_guard lk(mu_);
  return on_;
}

bool phoneMode::checkToken(std::string_view t) {
  std::lock_guard lk(mu_);
  // The token is empty while off; an empty t must not match it.
  return on_ && !token_.empty() && sameSecret(t, token_);
}

bool phoneMode::controlOn() { return deps_.control(); }

std::string phoneMode::pinForTest() {
  std::lock_guard lk(mu_);
  return pin_;
}

std::uint64_t phoneMode::pinChecksForTest() {
  std::lock_guard lk(mu_);
  return pinChecks_;
}

std::string phoneMode::tokenForTest() {
  std::lock_guard lk(mu_);
  return token_;
}

nlohmann::json phoneMode::state() {
  nlohmann::json st = nlohmann::json::object();
  bool fixed = deps_.hasPass();
  std::lock_guard lk(mu_);
  st["on"] = on_;
  st["port"] = port_.load();
  if (portFromEnv_) st["port_env"] = true;
  st["fixed"] = fixed;
  if (!on_) return st;
  st["pin"] = pin_;
  if (!pinNote_.empty()) st["pin_note"] = pinNote_;
  if (auto now = Clock::now(); guard_.paused(now)) {
    auto left = guard_.pauseEnd() - now;
    auto end = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    st["pin_pause"] = {
        {"secs", std::chrono::duration_cast<std::chrono::seconds>(left + 999ms).count()},
        {"end", std::chrono::duration_cast<std::chrono::milliseconds>(end.time_since_epoch()).count()},
    };
  }
  auto urls = phoneURLs(port_.load());
  nlohmann::json qrs = nlohmann::json::array();
  for (auto& u : urls) qrs.push_back(phoneQR(u, pin_));
  st["urls"] = urls;
  st["qrs"] = std::move(qrs);
  nlohmann::json net = {{"status", "offline"}, {"err", ""}};
  if (relay_) {
    auto g = relay_->get();
    net = {{"status", g.state}, {"err", g.err}};
    if (g.state == "online") {
      auto u = relay_->publicURL();
      net["url"] = u;
      net["qr"] = phoneQR(u, pin_);
    }
  }
  st["net"] = std::move(net);
  if (sess_) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sess_->since).count();
    st["sess"] = {{"ip", sess_->ip}, {"secs", secs}};
  }
  return st;
}

}  // namespace yarvo
