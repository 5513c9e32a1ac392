#include "overlay/paths/magic_bind.h"

#include <algorithm>
#include <cstring>

#include "overlay/paths/magic_peer.h"
#include "overlay/paths/stun_probe.h"
#include "overlay/wg/messages.h"

namespace yarvo::overlay {

namespace {

constexpr std::size_t kMaxStrangers = 32, kMaxCandidates = 16;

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

}  // namespace yarvo::overlay
