#include "overlay/magic_bind.h"

#include <algorithm>
#include <cstring>

#include "overlay/stun.h"
#include "overlay/wg_link.h"
#include "overlay/wg_messages.h"

namespace yarvo::overlay {

namespace {

constexpr std::size_t kMaxStrangers = 32, kMaxProven = 8, kMaxCandidates = 16, kMaxPendingPings = 1024;
constexpr auto kPingLife = std::chrono::seconds(10);

Endpoint nameFor(std::uint32_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;  // 100::/64, RFC 6666: discarded wherever it leaks
  b[12] = static_cast<std::uint8_t>(n >> 24);
  b[13] = static_cast<std::uint8_t>(n >> 16);
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return Endpoint(asio::ip::address_v6(b), 1);
}

// The form an address arrives in from a dual-stack socket: v4 as itself.
Endpoint plain(const Endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port());
  return e;
}

}  // namespace

struct magicBind::Peer {
  Key32 key{};
  Endpoint name;
  std::string label;  // the host name, for log lines
  SecretKey disco;
  bool stranger = false;
  std::vector<Endpoint> candidates;
  std::vector<Endpoint> proven;  // sources of pings that opened
  std::optional<Endpoint> direct;
  Clock::time_point directHeard{}, lastTraffic{}, lastReceived{}, nextPing{}, lastNudge{};
  Clock::duration backoff{};
  std::vector<std::uint8_t> held;  // a stranger's last initiation
  bool saidRelay = false;
};

magicBind::magicBind(Executor ex, magicBindConfig c) : ex_(ex), cfg_(std::move(c)), timer_(ex) {}

magicBind::~magicBind() = default;

Result<std::shared_ptr<magicBind>> magicBind::create(Executor ex, magicBindConfig c) {
  std::shared_ptr<magicBind> b(new magicBind(ex, std::move(c)));
  if (!PrivateKey::fromBytes(b->cfg_.privateKey, b->key_)) return {nullptr, errString("paths: bad private key")};
  wipe(b->cfg_.privateKey.data(), b->cfg_.privateKey.size());
  return {b, {}};
}

void magicBind::start(Receiver r) {
  recv_ = std::move(r);
  std::weak_ptr<magicBind> w = weak_from_this();
  cfg_.inner->start([w](const Endpoint& from, std::span<std::uint8_t> d) {
    if (auto self = w.lock()) self->receiveUdp(plain(from), d);
  });
  tick();
}

Endpoint magicBind::localEndpoint() const { return cfg_.inner->localEndpoint(); }

void magicBind::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  cfg_.inner->close();
  // A STUN asker waits on its callback's queue: dropping the callbacks
  // lets it go even when its thread stops before its time-out.
  stuns_.clear();
  pings_.clear();
}

magicBind::Peer* magicBind::byName(const Endpoint& name) {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->second;
}

magicBind::Peer* magicBind::byKey(const Key32& key) {
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second.get();
}

void magicBind::sendDirect(const Endpoint& to, Bytes d) {
  if (cfg_.udpAllowed && !cfg_.udpAllowed(to)) return;
  cfg_.inner->send(to, d);
}

void magicBind::send(const Endpoint& to, std::span<const std::uint8_t> d) {
  if (closed_) return;
  Peer* p = byName(to);
  if (!p || p->stranger) {
    // A stranger is answered through the relay it came by, so its handshake
    // can finish once it is a peer; nothing else has a way to it.
    if (p && relay_) relay_->send(p->key, d);
    return;
  }
  auto now = Clock::now();
  // Traffic after a quiet spell looks for a path at once; while it flows,
  // the upgrade attempts keep their back-off.
  if (now - p->lastTraffic > cfg_.timing.active) {
    p->nextPing = now;
    p->backoff = cfg_.timing.upgradeMin;
  }
  p->lastTraffic = now;
  if (p->direct && now - p->directHeard < cfg_.timing.directTimeout) {
    sendDirect(*p->direct, d);
    stats_.sentDirect++;
    // A pong is overdue: the path may be gone. The relay carries a copy
    // until it is known either way (WireGuard drops whichever comes second),
    // so a cut path costs the stream a retransmission or two, not a stall.
    auto quiet = now - p->directHeard;
    if (quiet > cfg_.timing.heartbeat + cfg_.timing.heartbeat / 2 && relay_ && relay_->send(p->key, d))
      stats_.sentRelay++;
    return;
  }
  if (relay_ && relay_->send(p->key, d)) {
    stats_.sentRelay++;
  } else if (p->direct) {
    sendDirect(*p->direct, d);  // a stale path beats none
  }
}

Endpoint magicBind::addPeer(const Key32& key, const std::vector<Endpoint>& candidates, std::string label) {
  Peer* p = byKey(key);
  if (!p) {
    auto np = std::make_unique<Peer>();
    np->key = key;
    np->name = nameFor(nextName_++);
    p = np.get();
    names_[p->name] = p;
    peers_[key] = std::move(np);
    p->stranger = true;
  }
  if (p->stranger) {
    p->stranger = false;
    if (!discoKey(key_, key, p->disco)) p->disco = SecretKey{};
    // A new peer is wanted by someone: find its path before the first packet.
    auto now = Clock::now();
    p->lastTraffic = now;
    p->nextPing = now;
    p->backoff = cfg_.timing.upgradeMin;
  }
  if (!label.empty()) p->label = std::move(label);
  setCandidates(key, candidates);
  publish();
  return p->name;
}

void magicBind::setCandidates(const Key32& key, const std::vector<Endpoint>& candidates) {
  Peer* p = byKey(key);
  if (!p) return;
  std::vector<Endpoint> c;
  for (auto& e : candidates)
    if (c.size() < kMaxCandidates) c.push_back(plain(e));
  if (c != p->candidates) {
    p->candidates = std::move(c);
    p->backoff = cfg_.timing.upgradeMin;
    p->nextPing = Clock::now();
  }
}

void magicBind::removePeer(const Key32& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  Peer* p = it->second.get();
  names_.erase(p->name);
  std::erase_if(proven_, [p](const auto& e) { return e.second == p; });
  std::erase_if(pings_, [&key](const auto& e) { return e.second.key == key; });
  peers_.erase(it);
  publish();
}

void magicBind::setRelay(std::shared_ptr<relayClient> relay) { relay_ = std::move(relay); }

std::optional<Key32> magicBind::strangerAt(const Endpoint& name) const {
  auto it = names_.find(name);
  if (it == names_.end() || !it->second->stranger) return std::nullopt;
  return it->second->key;
}

void magicBind::replayHeld(const Key32& key) {
  Peer* p = byKey(key);
  if (!p || p->held.empty() || !recv_ || closed_) return;
  auto d = std::move(p->held);
  p->held.clear();
  recv_(p->name, std::span<std::uint8_t>(d));
}

void magicBind::relayReceived(const Key32& from, Bytes payload) {
  if (closed_) return;
  Peer* p = byKey(from);
  if (isDisco(payload)) {
    if (p && !p->stranger) handleDisco(*p, payload, std::nullopt);
    return;
  }
  auto now = Clock::now();
  if (!p) {
    std::size_t strangers = 0;
    for (auto& [k, q] : peers_) strangers += q->stranger;
    if (strangers >= kMaxStrangers) return;
    auto np = std::make_unique<Peer>();
    np->key = from;
    np->name = nameFor(nextName_++);
    np->stranger = true;
    p = np.get();
    names_[p->name] = p;
    peers_[from] = std::move(np);
  }
  p->lastTraffic = p->lastReceived = now;
  if (p->stranger && messageType(payload) == kMsgInitiation) p->held.assign(payload.begin(), payload.end());
  std::vector<std::uint8_t> copy(payload.begin(), payload.end());
  if (recv_) recv_(p->name, std::span<std::uint8_t>(copy));
}

void magicBind::receiveUdp(const Endpoint& from, std::span<std::uint8_t> d) {
  if (closed_) return;
  if (isStunResponse(d)) {
    auto tx = stunTxId(d);
    auto it = tx ? stuns_.find(*tx) : stuns_.end();
    if (it == stuns_.end()) return;
    auto seen = parseStunResponse(d, *tx);
    auto answer = std::move(it->second.second);
    stuns_.erase(it);
    if (seen && answer) answer(plain(*seen));
    return;
  }
  if (cfg_.udpAllowed && !cfg_.udpAllowed(from)) return;
  if (isDisco(d)) {
    auto sender = discoSender(d);
    Peer* p = sender ? byKey(*sender) : nullptr;
    if (!p || p->stranger) {
      stats_.discoRejected++;
      return;
    }
    handleDisco(*p, d, from);
    return;
  }
  auto it = proven_.find(from);
  Peer* p = it == proven_.end() ? nullptr : it->second;
  if (!p) {
    stats_.unprovenDropped++;
    return;
  }
  auto now = Clock::now();
  p->lastTraffic = p->lastReceived = now;
  if (p->direct == from) p->directHeard = now;
  if (recv_) recv_(p->name, d);
}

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
    if (!hadDirect && cfg_.log) cfg_.log("path to " + (p.label.empty() ? keyHex(p.key).substr(0, 8) : p.label) +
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
      if (cfg_.log) cfg_.log("path to " + (p.label.empty() ? keyHex(p.key).substr(0, 8) : p.label) + ": relay");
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
