// Path finding proper: pings to every candidate and through the relay,
// pongs that make a direct path, the tick that gives one up, and the status
// the rest of the node reads.
#include <set>

#include "overlay/paths/magic_peer.h"
#include "overlay/paths/stun_probe.h"
#include "overlay/wg_link.h"

namespace yarvo::overlay {

namespace {

constexpr std::size_t kMaxProven = 8, kMaxPendingPings = 1024;
constexpr auto kPingLife = std::chrono::seconds(10);

std::string labelOf(const magicBind::Peer& p) { return p.label.empty() ? keyHex(p.key).substr(0, 8) : p.label; }

}  // namespace

void magicBind::handleDisco(Peer& p, Bytes d, const std::optional<Endpoint>& from) {
  auto m = openDisco(d, p.disco);
  if (!m) {
    stats_.discoRejected++;
    return;
  }
  auto now = Clock::now();
  if (m->type == discoType::ping) {
    discoMsg pong{discoType::pong, m->txid, from.value_or(Endpoint())};
    auto bytes = sealDisco(key_.publicKey(), p.disco, pong);
    if (from) {
      sendDirect(*from, bytes);
      prove(p, *from);
    } else if (relay_) {
      relay_->send(p.key, bytes);
    }
    // The other side is looking for a path: look too, now, so both ends'
    // first packets cross in the two NATs.
    bool directAlive = p.direct && now - p.directHeard < cfg_.timing.directTimeout;
    if (!directAlive && now - p.lastNudge >= cfg_.timing.upgradeMin) {
      p.lastNudge = now;
      p.nextPing = now;
      p.lastTraffic = std::max(p.lastTraffic, now - cfg_.timing.active / 2);
    }
    return;
  }
  auto it = pings_.find(m->txid);
  if (it == pings_.end() || it->second.key != p.key) return;
  bool viaRelay = !it->second.to;
  pings_.erase(it);
  stats_.pongsTaken++;
  if (viaRelay || !from) return;
  bool hadDirect = p.direct && now - p.directHeard < cfg_.timing.directTimeout;
  if (!hadDirect || p.direct == from) {
    if (!hadDirect && cfg_.log) cfg_.log("path to " + labelOf(p) +
                                         ": direct " + formatEndpoint(*from));
    p.direct = *from;
    p.directHeard = now;
    p.saidRelay = false;
    prove(p, *from);
    publish();
  }
}

// An address that sent a ping or pong that opened under the peer's key: its
// WireGuard packets are taken from now on. The newest few per peer count.
void magicBind::prove(Peer& p, const Endpoint& from) {
  auto it = proven_.find(from);
  if (it != proven_.end()) {
    if (it->second == &p) return;
    // The address moved to another peer (a NAT reused the port).
    std::erase(it->second->proven, from);
    proven_.erase(it);
  }
  if (p.proven.size() >= kMaxProven) {
    proven_.erase(p.proven.front());
    p.proven.erase(p.proven.begin());
  }
  p.proven.push_back(from);
  proven_[from] = &p;
}

void magicBind::ping(Peer& p, const std::optional<Endpoint>& to, Clock::time_point now) {
  if (pings_.size() >= kMaxPendingPings) return;
  discoMsg m;
  randomBytes(MutBytes(m.txid.data(), m.txid.size()));
  auto bytes = sealDisco(key_.publicKey(), p.disco, m);
  if (to) {
    sendDirect(*to, bytes);
  } else if (!relay_ || !relay_->send(p.key, bytes)) {
    return;
  }
  pings_[m.txid] = {p.key, to, now};
  stats_.pingsSent++;
}

void magicBind::tick() {
  if (closed_) return;
  auto now = Clock::now();
  const auto& t = cfg_.timing;
  std::erase_if(pings_, [now](const auto& e) { return now - e.second.sent > kPingLife; });
  std::erase_if(stuns_, [now](const auto& e) { return now - e.second.first > kPingLife; });
  bool changed = false;
  for (auto& [k, pp] : peers_) {
    Peer& p = *pp;
    if (p.stranger || now - p.lastTraffic > t.active) continue;
    bool alive = p.direct && now - p.directHeard < t.directTimeout;
    if (p.direct && !alive && !p.saidRelay) {
      // Gone quiet: the relay carries the packets while we look again.
      p.saidRelay = true;
      stats_.fallbacks++;
      changed = true;
      p.backoff = t.upgradeMin;
      p.nextPing = now;
      if (cfg_.log) cfg_.log("path to " + labelOf(p) + ": relay");
    }
    if (now < p.nextPing) continue;
    if (alive) {
      ping(p, p.direct, now);
      p.nextPing = now + t.heartbeat;
      continue;
    }
    std::set<Endpoint> tried;
    for (auto& e : p.candidates)
      if (tried.insert(e).second) ping(p, e, now);
    for (auto& e : p.proven)
      if (tried.insert(e).second) ping(p, e, now);
    if (p.direct && tried.insert(*p.direct).second) ping(p, p.direct, now);
    ping(p, std::nullopt, now);
    p.nextPing = now + p.backoff;
    p.backoff = std::min(p.backoff * 2, t.upgradeMax);
  }
  (void)changed;
  publish();
  timer_.expires_after(t.tick);
  timer_.async_wait([w = weak_from_this()](error_code ec) {
    auto self = w.lock();
    if (!ec && self) self->tick();
  });
}

void magicBind::stun(const Endpoint& server, std::function<void(Endpoint)> answer) {
  if (closed_ || stuns_.size() >= 16) return;
  TxId tx;
  randomBytes(MutBytes(tx.data(), tx.size()));
  stuns_[tx] = {Clock::now(), std::move(answer)};
  cfg_.inner->send(server, stunRequest(tx));
}

void magicBind::publish() {
  auto now = Clock::now();
  std::vector<peerPath> out;
  bool relayUp = relay_ && relay_->connected();
  for (auto& [k, p] : peers_) {
    if (p->stranger) continue;
    peerPath pp;
    pp.key = k;
    bool alive = p->direct && now - p->directHeard < cfg_.timing.directTimeout;
    if (alive) pp.direct = formatEndpoint(*p->direct);
    pp.relayed = !alive && relayUp;
    pp.lastReceived = p->lastReceived;
    pp.lastTraffic = p->lastTraffic;
    out.push_back(std::move(pp));
  }
  std::lock_guard lk(pathMu_);
  paths_ = std::move(out);
}

std::vector<peerPath> magicBind::paths() const {
  std::lock_guard lk(pathMu_);
  return paths_;
}

}  // namespace yarvo::overlay
