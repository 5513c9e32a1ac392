// The account's life on this PC: the saved token read at start-up, stored
// after a sign-in and forgotten at sign-out; the network key fetched with
// it; the UI's view of it.
#include "account/account.h"

#include <cstdlib>

#include "account/acct_net.h"
#include "account/call.h"
#include "account/mypcs.h"
#include "account/pcname.h"
#include "account/server.h"
#include "account/signin.h"
#include "app/app.h"
#include "app/secret.h"
#include "codec/codec.h"
#include "host/host.h"
#include "log/log.h"
#include "platform/secrets.h"
#include "platform/shell.h"
#include "codec/fmtid.h"
#include "viewer/viewer.h"

namespace yarvo {

namespace {

constexpr const char* kDefaultRelayURL = "wss://relay.yarvo.net/r";
constexpr const char* kConnecting = kNetConnecting;
constexpr const char* kRetrying = kNetRetrying;
constexpr const char* kKeyringAtStart =
    "This PC's keyring is locked or not running, so Yarvo could not read its saved sign-in. Unlock the keyring "
    "and start Yarvo again.";
constexpr const char* kKeyringAtSignIn =
    "This PC's keyring is locked or not running, so Yarvo keeps this sign-in only until it ends.";
constexpr const char* kNotKeptSafely = "Yarvo could not store the sign-in safely on this PC.";

std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

awaitable<void> saveLater(App* app, App::configSnap snap) {
  co_await offload([app, snap = std::move(snap)] { app->saveSnapshot(snap); });
}

awaitable<void> logout(std::string base, std::string tok, Clock::duration timeout) {
  (void)co_await acctCall(std::move(base), "POST", "/logout", std::move(tok), std::nullopt, {}, timeout);
}

awaitable<void> goOnlineTask(std::shared_ptr<account> acc) { co_await acc->goOnline(); }

// The node asks for this when the service calls its key expired.
awaitable<Result<std::string>> freshKey(std::weak_ptr<account> w) {
  auto acc = w.lock();
  if (!acc) co_return Result<std::string>{"", Error::of("signed out", errKind::cancelled)};
  auto tok = acctToken(acc->app());
  if (tok.empty()) co_return Result<std::string>{"", Error::of("signed out", errKind::cancelled)};
  auto keys = co_await acctCall(acc->base(), "GET", "/keys", tok, std::nullopt, {"auth_key"},
                                acc->options().t.call);
  if (keys.err) co_return Result<std::string>{"", keys.err};
  if (keys.get("auth_key").empty()) co_return Result<std::string>{"", Error::of("no network key")};
  co_return Result<std::string>{keys.get("auth_key"), Error::none()};
}

// A new ID in place of one another account owns, then online under it.
awaitable<void> changeID(std::shared_ptr<account> acc, std::uint64_t gen, std::string why) {
  auto net = std::dynamic_pointer_cast<acctNet>(acc->app().net);
  if (!net || !net->current(gen)) co_return;
  App* app = &acc->app();
  std::string old = app->ID();
  std::string id = randDigits(9);
  co_await offload([app, id] { app->ChangeID(id); });
  logf("network: {} This PC's ID is now {} instead of {}.", why, fmtID(id), fmtID(old));
  net->detach(kConnecting);
  co_await acc->goOnline();
}

// Deregisters, then stops: the name is free before the node is gone.
awaitable<void> leaveAndClose(std::shared_ptr<overlayNode> node) {
  if (!node->stopped()) co_await node->leave();
  node->close();
}

// Waits for the node to stop when there is no host to run the accept loop.
awaitable<void> waitStopped(std::shared_ptr<tsNet> t) { co_await t->done().wait(); }

// The UI's answer shapes, as its other routes give them.
nlohmann::json okJSON() { return {{"ok", true}}; }
nlohmann::json errJSON(const std::string& text) { return {{"error", text}}; }

awaitable<nlohmann::json> signInRoute(std::shared_ptr<account> a) {
  auto err = co_await a->SignIn();
  co_return err ? errJSON(err.message()) : okJSON();
}
awaitable<nlohmann::json> cancelRoute(std::shared_ptr<account> a) {
  a->CancelSignIn();
  co_return okJSON();
}
awaitable<nlohmann::json> signOutRoute(std::shared_ptr<account> a) {
  co_await a->SignOut();
  co_return okJSON();
}

}  // namespace

const char* const kDefaultControlURL = "https://relay.yarvo.net/r";

std::string relayURL(const std::string& saved) {
  const char* env = std::getenv("YARVO_RELAY");
  std::string u = env && *env ? env : saved.empty() ? kDefaultRelayURL : saved;
  if (u.back() == '/') u.pop_back();
  return u;
}

std::string relayURL(const App& app) {
  std::string saved;
  {
    std::lock_guard lk(app.mu);
    saved = app.cfg.RelayURL;
  }
  return relayURL(saved);
}

bool relayFromEnv() {
  const char* env = std::getenv("YARVO_RELAY");
  return env && *env;
}

std::string acctBase(const std::string& savedRelay) {
  return replaceFirst(replaceFirst(relayURL(savedRelay), "wss://", "https://"), "ws://", "http://") + "/acct";
}

std::string controlBase(const std::string& controlURL, const std::string& savedRelay) {
  bool env = relayFromEnv();
  if (!controlURL.empty() && !(env && !savedRelay.empty())) return controlURL;
  if (!env) return savedRelay.empty() ? kDefaultControlURL
                                      : replaceFirst(replaceFirst(savedRelay, "wss://", "https://"), "ws://", "http://");
  return replaceFirst(replaceFirst(relayURL(), "wss://", "https://"), "ws://", "http://");
}

std::string account::base() const {
  if (!o_.base.empty()) return o_.base;
  std::string saved;
  {
    std::lock_guard lk(app_.mu);
    saved = app_.cfg.RelayURL;
  }
  return acctBase(saved);
}

std::shared_ptr<account> account::make(App& app, Executor ex, acctOptions o) {
  if (!o.secrets) o.secrets = newSecretStore(app.dataDir);
  return std::make_shared<account>(app, std::move(ex), std::move(o));
}

void account::loadAccount() {
  std::string saved;
  {
    std::lock_guard lk(app_.mu);
    saved = app_.cfg.AcctTok;
  }
  if (saved.empty()) return;
  std::string sealed;
  Error err;
  if (!base64Decode(saved, sealed)) err = Error::of("illegal base64 data");
  if (!err) {
    auto r = o_.secrets->unprotect(sealed);
    if (r.unavailable) {
      // Not the saved bytes' fault: keep them for a start with the keyring open.
      logf("account: keyring not available ({})", r.err.message());
      std::lock_guard lk(app_.mu);
      app_.acctErr = kKeyringAtStart;
      return;
    }
    if (!r.err && r.value.size() == 64) {
      std::lock_guard lk(app_.mu);
      app_.acctTok = std::move(r.value);
      return;
    }
    err = r.err;
  }
  logf("account: saved sign-in could not be read ({})", err.message());
  App::configSnap snap;
  {
    std::lock_guard lk(app_.mu);
    app_.cfg.AcctTok.clear();
    app_.cfg.AcctEmail.clear();
    app_.cfg.AcctName.clear();
    snap = app_.snapshotConfigLocked();
  }
  app_.saveSnapshot(snap);
}

Error account::setAccount(const std::string& tok, const std::string& email, const std::string& name) {
  auto sealed = o_.secrets->protect(tok);
  if (sealed.err && !sealed.unavailable) {
    logf("account: token could not be protected ({})", sealed.err.message());
    return Error::of(kNotKeptSafely);
  }
  // Without a keyring the sign-in lasts for this run; an older saved one
  // is not left to come back at the next start in its place.
  std::string stored = sealed.err ? std::string() : base64Encode(sealed.value);
  if (sealed.err) logf("account: keyring not available ({})", sealed.err.message());
  App::configSnap snap;
  {
    std::lock_guard lk(app_.mu);
    app_.acctTok = tok;
    app_.cfg.AcctTok = std::move(stored);
    app_.cfg.AcctEmail = email;
    app_.cfg.AcctName = name;
    app_.acctErr = sealed.err ? kKeyringAtSignIn : "";
    snap = app_.snapshotConfigLocked();
  }
  app_.saveSnapshot(snap);
  return Error::none();
}

awaitable<void> account::clearAccount(std::string err) {
  App::configSnap snap;
  {
    std::lock_guard lk(app_.mu);
    app_.acctTok.clear();
    app_.cfg.AcctTok.clear();
    app_.cfg.AcctEmail.clear();
    app_.cfg.AcctName.clear();
    app_.acctErr = std::move(err);
    snap = app_.snapshotConfigLocked();
  }
  // The status line follows at once; the file write may take a moment,
  // and the node's goodbye (which gives the name free) runs on its own so
  // an unreachable server does not hold up the rest.
  if (auto n = std::dynamic_pointer_cast<acctNet>(app_.net)) {
    if (auto node = n->take()) spawnDetached(ex_, leaveAndClose(std::move(node)));
  }
  co_await saveLater(&app_, std::move(snap));
  if (o_.host) co_await o_.host->disconnect();
  if (o_.view) co_await o_.view->disconnect();
  if (o_.relink) o_.relink();
}

awaitable<void> account::SignOut(std::string err) {
  if (auto tok = acctToken(app_); !tok.empty()) spawnDetached(ex_, logout(base(), std::move(tok), o_.t.call));
  co_await clearAccount(std::move(err));
  logLine("account: signed out");
}

void account::afterSignIn() {
  {
    std::lock_guard lk(app_.mu);
    app_.acctBusy = false;
  }
  app_.Raise();
  startGoOnline(shared_from_this());
  if (o_.relink) o_.relink();
}

awaitable<void> account::goOnline() {
  auto net = std::dynamic_pointer_cast<acctNet>(app_.net);
  if (!net) co_return;
  auto gen = net->begin();
  if (!gen) co_return;
  acctReply keys;
  for (;;) {
    auto tok = acctToken(app_);
    if (tok.empty() || !net->setText(*gen, kConnecting)) co_return;
    keys = co_await acctCall(base(), "GET", "/keys", tok, std::nullopt, {"auth_key", "email", "name"}, o_.t.call);
    if (keys.status == 401 || keys.status == 403) {
      if (net->current(*gen)) co_await clearAccount(kSignInEnded);
      co_return;
    }
    if (!keys.err && !keys.get("auth_key").empty()) break;
    logf("account keys: {}", (keys.err ? keys.err : Error::of("no network key")).message());
    if (!net->setText(*gen, kRetrying)) co_return;
    co_await sleepFor(o_.t.retry);
  }

  // A sign-out during the call must not bring the account's texts back.
  if (!net->current(*gen)) co_return;
  std::string email = keys.get("email"), name = keys.get("name");
  std::optional<App::configSnap> snap;
  std::string controlURL;
  {
    std::lock_guard lk(app_.mu);
    if (!email.empty() && (email != app_.cfg.AcctEmail || name != app_.cfg.AcctName)) {
      app_.cfg.AcctEmail = email;
      app_.cfg.AcctName = name;
      snap = app_.snapshotConfigLocked();
    }
    controlURL = controlBase(app_.cfg.ControlURL, app_.cfg.RelayURL);
  }
  if (snap) co_await saveLater(&app_, std::move(*snap));
  logLine("account: network key received");

  tsConfig c;
  c.dataDir = app_.dataDir;
  c.id = app_.ID();
  c.controlURL = controlURL;
  c.authKey = keys.get("auth_key");
  c.pcName = [app = &app_] { return app->Name(); };
  c.os = platformName();
  c.freshKey = [w = weak_from_this()] { return freshKey(w); };
  c.t = o_.net;
  c.node = o_.node;
  auto node = newTSNet(ex_, std::move(c), o_.makeNode,
                       [w = weak_from_this(), g = *gen](const Error& why) {
                         auto a = w.lock();
                         return a && a->nameTaken(g, why);
                       },
                       [w = weak_from_this(), g = *gen](const std::string& why) {
                         if (auto a = w.lock()) removedFromAccount(a, g, why);
                       });
  if (!net->install(*gen, node)) co_return;
  auto l = node->Listen();
  if (l.err) {
    logf("listen: {}", l.err.message());
    co_return;
  }
  // The accept loop is this task from here on, until the node is stopped.
  if (o_.host) {
    o_.host->setNodeIDs([w = std::weak_ptr<tsNet>(node)](std::string addr) { return tsNet::idAt(w, std::move(addr)); });
    co_await o_.host->serve(l.value, &node->done(), callers::overlay);
  } else {
    co_await waitStopped(node);
  }
}

bool account::nameTaken(std::uint64_t gen, const Error& why) {
  if (draws_.fetch_add(1) >= o_.idDraws) return false;
  spawnDetached(ex_, changeID(shared_from_this(), gen, why.message()));
  return true;
}

void startGoOnline(const std::shared_ptr<account>& a) { spawnDetached(a->executor(), goOnlineTask(a)); }

std::string acctToken(const App& app) {
  std::lock_guard lk(app.mu);
  return app.acctTok;
}

nlohmann::json acctState(App& app) {
  bool need = dynamic_cast<acctNet*>(app.net.get()) != nullptr;
  std::lock_guard lk(app.mu);
  nlohmann::json st = {{"need", need},          {"in", !app.acctTok.empty()}, {"email", app.cfg.AcctEmail},
                       {"name", app.cfg.AcctName}, {"busy", app.acctBusy},       {"err", app.acctErr}};
  if (app.acctBusy && !app.acctURL.empty()) st["url"] = app.acctURL;
  return st;
}

std::vector<std::pair<std::string, acctRoute>> accountRoutes(std::shared_ptr<account> a) {
  std::vector<std::pair<std::string, acctRoute>> out = {
      {"/api/signin", [a](nlohmann::json) { return signInRoute(a); }},
      {"/api/signincancel", [a](nlohmann::json) { return cancelRoute(a); }},
      {"/api/signout", [a](nlohmann::json) { return signOutRoute(a); }},
      {"/api/server", [a](nlohmann::json body) { return serverRoute(a, std::move(body)); }},
  };
  for (auto& r : myPCsRoutes(a)) out.push_back(std::move(r));
  for (auto& r : pcNameRoutes(a)) out.push_back(std::move(r));
  return out;
}

}  // namespace yarvo
