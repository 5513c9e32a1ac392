#include "account/account.h"
#include "app/app.h"
#include "files/transfers.h"
#include "host/host.h"
#include "log/log.h"
#include "network/network.h"
#include "platform/shell.h"
#include "routes/routes.h"
#include "viewer/viewer.h"

namespace yarvo {

stateCache::values stateCache::read(App& app, std::vector<std::string> peers) {
  std::lock_guard lk(mu_);
  if (!fetching_) {
    fetching_ = true;
    // The job keeps what it needs alive itself: the App's network, not the App.
    asio::post(blockingPool(), [self = shared_from_this(), net = app.net, peers = std::move(peers)] {
      values v;
      try {
        v.autostart = autostartOn();
        for (auto& id : peers)
          if (net) v.paths[id] = net->Path(id);
      } catch (const std::exception& e) {
        logf("state: {}", e.what());
      }
      std::lock_guard lk(self->mu_);
      self->v_ = std::move(v);
      self->fetching_ = false;
    });
  }
  return v_;
}

namespace {

// The peer's path as last fetched; "" (unknown) until the first fetch.
std::string pathOf(const stateCache::values& v, const std::string& id) {
  auto it = v.paths.find(id);
  return it == v.paths.end() ? std::string() : it->second;
}

// Wrong passwords tried for this PC, from the host's admission guard.
template <class HostState>
void addGuesses(nlohmann::json& st, const HostState& hs) {
  if constexpr (requires { hs.guesses; }) {
    if (hs.guesses && hs.guesses->n > 0)
      st["guesses"] = {{"n", hs.guesses->n},
                       {"addrs", hs.guesses->addrs},
                       {"from", hs.guesses->from},
                       {"limited", hs.guesses->limited}};
  }
}

}  // namespace

// Each part is read under its owner's lock and released before the next;
// the slow parts (paths, the login entry) come from the cache.
nlohmann::json buildState(const uiParts& parts, stateCache& cache) {
  App& app = parts.app;
  nlohmann::json st = nlohmann::json::object();
  auto net = app.net ? app.net->Status() : network::NetStatus{false, ""};

  st["version"] = kVersion;
  st["os"] = platformName();
  st["id"] = app.ID();
  st["name"] = app.Name();
  st["pass"] = app.Password();
  st["net_ok"] = net.ok;
  st["net"] = net.text;
  if (app.net) {
    if (auto typed = app.net->Address(); !typed.empty()) st["direct"] = typed;
  }
  st["inputs"] = inputCount.load(std::memory_order_relaxed);
  st["acct"] = acctState(app);

  std::vector<std::string> peers;
  std::string hostPeer;
  if (parts.host) {
    auto hs = parts.host->state();
    st["control"] = hs.control;
    st["clipboard"] = hs.clipboard;
    // The direct test mode has no use for IDs: the caller is known by its address.
    const bool direct = app.net && !app.net->Address().empty();
    if (hs.pending)
      st["pending"] = direct ? nlohmann::json{{"name", hs.pending->Name}, {"addr", hs.pending->Addr}}
                             : nlohmann::json{{"name", hs.pending->Name}, {"id", hs.pending->ID}};
    if (hs.sess) {
      nlohmann::json h = {{"peer", hs.sess->peer}, {"secs", hs.sess->secs}};
      h[direct ? "peer_addr" : "peer_id"] = direct ? hs.sess->addr : hs.sess->id;
      h["files"] = hs.sess->files.is_array() ? hs.sess->files : nlohmann::json::array();
      h["chat"] = hs.sess->chat.is_array() ? hs.sess->chat : nlohmann::json::array();
      st["host"] = std::move(h);
      hostPeer = hs.sess->id;
      if (!hostPeer.empty()) peers.push_back(hostPeer);
    }
    addGuesses(st, hs);
    if (hs.ended) st["host_ended"] = {{"text", hs.ended->text}, {"seq", hs.ended->seq}};
  }

  std::shared_ptr<viewSession> vs = parts.view ? parts.view->current() : nullptr;
  if (vs) peers.push_back(vs->id);
  auto cached = cache.read(app, std::move(peers));
  if (!hostPeer.empty()) st["host"]["path"] = pathOf(cached, hostPeer);

  st["fixed"] = app.HasFixedPass();
  st["background"] = app.Background();
  st["autostart"] = cached.autostart;

  if (vs) {
    nlohmann::json v = {{"id", vs->id}, {"peer", vs->peerName}, {"w", vs->w.load()}, {"h", vs->h.load()}};
    v["path"] = pathOf(cached, vs->id);
    v["os"] = vs->peerOS;
    v["files"] = vs->files ? vs->files->Snapshot() : nlohmann::json::array();
    v["chat"] = vs->chat.list();
    v["quality"] = vs->mode.load();
    st["view"] = std::move(v);
  }
  if (parts.view) {
    if (auto e = parts.view->lastEnded())
      st["ended"] = {{"reason", e->reason}, {"seq", e->seq}, {"kind", e->kind}, {"retry", e->retry}};
  }
  return st;
}

}  // namespace yarvo
