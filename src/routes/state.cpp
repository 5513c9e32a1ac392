#include "app/app.h"
#include "files/transfers.h"
#include "host/host.h"
#include "network/network.h"
#include "platform/shell.h"
#include "routes/routes.h"
#include "viewer/viewer.h"

namespace yarvo {

// Each part is read under its owner's lock and released before the next;
// the network's Path is asked outside every lock because the overlay node
// may take seconds to answer.
nlohmann::json buildState(App& app) {
  nlohmann::json st = nlohmann::json::object();
  auto net = app.net ? app.net->Status() : network::NetStatus{false, ""};

  st["version"] = kVersion;
  st["id"] = app.ID();
  st["name"] = app.Name();
  st["pass"] = app.Password();
  st["net_ok"] = net.ok;
  st["net"] = net.text;
  st["inputs"] = inputCount.load(std::memory_order_relaxed);

  std::string hostPeer;
  if (app.host) {
    auto hs = app.host->state();
    st["control"] = hs.control;
    st["clipboard"] = hs.clipboard;
    if (hs.pending) st["pending"] = {{"name", hs.pending->Name}, {"id", hs.pending->ID}};
    if (hs.sess) {
      nlohmann::json h = {{"peer", hs.sess->peer}, {"peer_id", hs.sess->id}, {"secs", hs.sess->secs}};
      h["files"] = hs.sess->files.is_array() ? hs.sess->files : nlohmann::json::array();
      st["host"] = std::move(h);
      hostPeer = hs.sess->id;
    }
  }
  if (!hostPeer.empty() && app.net) st["host"]["path"] = app.net->Path(hostPeer);

  st["fixed"] = app.HasFixedPass();
  st["background"] = app.Background();
  st["autostart"] = autostartOn();

  if (app.view) {
    if (auto vs = app.view->current()) {
      nlohmann::json v = {{"id", vs->id}, {"peer", vs->peerName}, {"w", vs->w.load()}, {"h", vs->h.load()}};
      v["path"] = app.net ? app.net->Path(vs->id) : std::string();
      v["files"] = vs->files ? vs->files->Snapshot() : nlohmann::json::array();
      st["view"] = std::move(v);
    }
  }
  return st;
}

}  // namespace yarvo
