#include "overlay/wg/device.h"

#include <algorithm>
#include <cstring>

#include "overlay/wg/peer.h"

namespace yarvo::overlay {

bool IpPrefix::contains(const asio::ip::address& a) const {
  if (a.is_v4() != address.is_v4()) return false;
  std::array<std::uint8_t, 16> x{}, y{};
  std::size_t n = 16;
  if (a.is_v4()) {
    auto p = a.to_v4().to_bytes(), q = address.to_v4().to_bytes();
    std::copy(p.begin(), p.end(), x.begin());
    std::copy(q.begin(), q.end(), y.begin());
    n = 4;
  } else {
    x = a.to_v6().to_bytes();
    y = address.to_v6().to_bytes();
  }
  unsigned bits = std::min<unsigned>(this->bits, static_cast<unsigned>(n * 8));
  for (unsigned i = 0; i < bits / 8; i++)
    if (x[i] != y[i]) return false;
  if (bits % 8) {
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
    if ((x[bits / 8] & mask) != (y[bits / 8] & mask)) return false;
  }
  return true;
}

std::optional<IpPrefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  error_code ec;
  auto addr = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned max = addr.is_v4() ? 32 : 128, bits = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + unsigned(c - '0');
    }
    if (bits > max) return std::nullopt;
  }
  return IpPrefix{addr, bits};
}

std::optional<IpInfo> parseIpHeader(Bytes p) {
  IpInfo info;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    info.length = std::size_t(p[2]) << 8 | p[3];
    if ((p[0] & 15) < 5 || info.length < std::size_t(p[0] & 15) * 4) return std::nullopt;
    asio::ip::address_v4::bytes_type s, d;
    std::memcpy(s.data(), p.data() + 12, 4);
    std::memcpy(d.data(), p.data() + 16, 4);
    info.src = asio::ip::address_v4(s);
    info.dst = asio::ip::address_v4(d);
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    info.length = 40 + (std::size_t(p[4]) << 8 | p[5]);
    asio::ip::address_v6::bytes_type s, d;
    std::memcpy(s.data(), p.data() + 8, 16);
    std::memcpy(d.data(), p.data() + 24, 16);
    info.src = asio::ip::address_v6(s);
    info.dst = asio::ip::address_v6(d);
  } else {
    return std::nullopt;
  }
  if (info.length > p.size()) return std::nullopt;
  return info;
}

namespace wgdev {

std::uint32_t newIndex(wgDevice::Impl& d, Peer* p) {
  for (;;) {
    std::uint32_t i;
    randomBytes(MutBytes(reinterpret_cast<std::uint8_t*>(&i), sizeof i));
    if (d.byIndex.emplace(i, p).second) return i;
  }
}

void dropIndex(wgDevice::Impl& d, std::uint32_t index) { d.byIndex.erase(index); }

void dropKeypair(wgDevice::Impl& d, std::unique_ptr<Keypair>& k) {
  if (!k) return;
  dropIndex(d, k->localIndex);
  k.reset();  // SessionKeys wipe themselves
}

void sendInitiation(wgDevice::Impl& d, WgStats& s, Peer& p, Clock::time_point now) {
  if (!p.endpoint || !p.keys.ssValid) return;
  if (p.handshake) dropIndex(d, p.handshake->localIndex);
  p.handshake.emplace();
  std::uint32_t index = newIndex(d, &p);
  Initiation m;
  if (!createInitiation(d.local, p.keys, PrivateKey::generate(), tai64nNow(), index, *p.handshake, m)) {
    dropIndex(d, index);
    p.handshake.reset();
    return;
  }
  auto bytes = encode(m);
  p.cookie.addMacs(bytes, kInitiationMac1, now);
  d.bind->send(*p.endpoint, bytes);
  s.initiationsSent++;
  if (!p.times.attemptStarted) p.times.attemptStarted = now;
  p.times.lastInitiation = now;
  p.times.lastSent = now;
  std::uint32_t r;
  randomBytes(MutBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  auto jitterMax = d.cfg.timings.rekeyJitterMax.count();
  p.times.jitter = Clock::duration(jitterMax > 0 ? Clock::rep(r % std::uint64_t(jitterMax)) : 0);
}

// Seals plain on the current key and sends it; false when there is no
// usable key, so the caller queues and starts a handshake.
bool sealAndSend(wgDevice::Impl& d, WgStats& s, Peer& p, Bytes plain, Clock::time_point now) {
  auto& k = p.cur;
  if (!k || !p.endpoint || !keyUsable(k->use, now, d.cfg.timings)) return false;
  std::size_t padded = (plain.size() + 15) / 16 * 16;
  // Sealed in place: the padded text is laid where its ciphertext goes.
  std::vector<std::uint8_t> out(kTransportHeaderLen + padded + kTagLen);
  if (!plain.empty()) std::memcpy(out.data() + kTransportHeaderLen, plain.data(), plain.size());
  std::uint64_t counter = k->use.sendCounter++;
  encodeTransportHeader({k->remoteIndex, counter}, MutBytes(out.data(), kTransportHeaderLen));
  aeadSeal(k->keys.send, counter, Bytes(out.data() + kTransportHeaderLen, padded), {},
           MutBytes(out.data() + kTransportHeaderLen, padded + kTagLen));
  d.bind->send(*p.endpoint, out);
  p.times.lastSent = now;
  p.times.receivedUnanswered.reset();
  if (plain.empty()) {
    s.keepalivesSent++;
  } else {
    s.packetsOut++;
    if (!p.times.sentUnanswered) p.times.sentUnanswered = now;
  }
  if (rekeyOnSend(k->use, now, d.cfg.timings) && !p.times.attemptStarted) sendInitiation(d, s, p, now);
  return true;
}

// We answered an initiation a moment ago: the initiator's first packet on
// the new key is on its way, and a handshake of our own would only cross it.
bool awaitingConfirmation(const wgDevice::Impl& d, const Peer& p, Clock::time_point now) {
  return p.next && now - p.next->use.created < d.cfg.timings.rekeyTimeout;
}

void flushQueue(wgDevice::Impl& d, WgStats& s, Peer& p, Clock::time_point now) {
  while (!p.queue.empty()) {
    if (!sealAndSend(d, s, p, p.queue.front(), now)) return;
    p.queue.pop_front();
  }
}

}  // namespace wgdev

namespace {

void routeAndSend(wgDevice::Impl& d, WgStats& s, std::vector<std::uint8_t> pkt) {
  if (d.closed) return;
  auto ip = parseIpHeader(pkt);
  if (!ip) {
    s.malformed++;
    return;
  }
  const auto& dst = ip->dst;
  Peer* best = nullptr;
  int bestBits = -1;
  for (auto& p : d.peers)
    for (auto& pre : p->cfg.allowedIps)
      if (int(pre.bits) > bestBits && pre.contains(dst)) {
        best = p.get();
        bestBits = int(pre.bits);
      }
  if (!best) {
    s.noRoute++;
    return;
  }
  auto now = Clock::now();
  if (best->queue.empty() && wgdev::sealAndSend(d, s, *best, pkt, now)) return;
  best->queue.push_back(std::move(pkt));
  while (best->queue.size() > d.cfg.queueLimit) best->queue.pop_front();
  if (!best->times.attemptStarted && !wgdev::awaitingConfirmation(d, *best, now)) wgdev::sendInitiation(d, s, *best, now);
}

void tickPeer(wgDevice::Impl& d, WgStats& s, Peer& p, Clock::time_point now) {
  const auto& w = d.cfg.timings;
  // Keys past their reject age are wiped rather than left to linger.
  bool hadSession = p.cur != nullptr;
  for (auto* k : {&p.prev, &p.cur, &p.next})
    if (*k && now - (*k)->use.created >= w.rejectAfterTime) wgdev::dropKeypair(d, *k);
  if (hadSession && !p.cur) d.changed();
  auto a = decideTimers(p.times, now, w);
  if (a.zeroAllKeys) {
    wgdev::dropKeypair(d, p.prev);
    wgdev::dropKeypair(d, p.cur);
    wgdev::dropKeypair(d, p.next);
    if (p.handshake) wgdev::dropIndex(d, p.handshake->localIndex);
    p.handshake.reset();
    p.queue.clear();
    p.times = PeerTimes{};
    p.times.persistentKeepalive = p.cfg.persistentKeepalive;
    return;
  }
  if (a.giveUp) {
    if (p.handshake) wgdev::dropIndex(d, p.handshake->localIndex);
    p.handshake.reset();
    p.queue.clear();
    p.times.attemptStarted.reset();
    p.times.lastInitiation.reset();
    p.times.sentUnanswered.reset();
  }
  if (a.sendInitiation) {
    p.times.sentUnanswered.reset();
    wgdev::sendInitiation(d, s, p, now);
  }
  if (a.sendKeepalive) wgdev::sealAndSend(d, s, p, {}, now);
  // Packets held for a confirmation that never came start our own handshake.
  if (!p.queue.empty() && !p.times.attemptStarted && !wgdev::awaitingConfirmation(d, p, now))
    wgdev::sendInitiation(d, s, p, now);
}

void armTimer(std::weak_ptr<wgDevice> w, wgDevice::Impl* d, WgStats* s) {
  d->timer.expires_after(d->cfg.timings.tick);
  d->timer.async_wait([w, d, s](error_code ec) {
    auto self = w.lock();
    if (ec || !self || d->closed) return;
    auto now = Clock::now();
    for (auto& p : d->peers) tickPeer(*d, *s, *p, now);
    d->limiter.sweep(now);
    armTimer(w, d, s);
  });
}

}  // namespace

wgDevice::wgDevice(Executor ex) : ex_(std::move(ex)) {}
wgDevice::~wgDevice() = default;

Result<std::shared_ptr<wgDevice>> wgDevice::create(Executor ex, std::shared_ptr<UdpBind> bind, WgDeviceConfig cfg) {
  PrivateKey key;
  bool ok = PrivateKey::fromBytes(cfg.privateKey, key);
  // OpenSSL holds the key from here on; no second copy stays in the config.
  wipe(cfg.privateKey.data(), cfg.privateKey.size());
  if (!ok) return {nullptr, errString("wireguard: bad private key")};
  std::shared_ptr<wgDevice> dev(new wgDevice(ex));
  dev->impl_ = std::make_unique<Impl>(ex, std::move(bind), std::move(cfg), LocalIdentity(std::move(key)));
  dev->impl_->changed = [d = dev.get()] {
    std::vector<WgPeerStatus> st;
    for (auto& p : d->impl_->peers)
      st.push_back({p->cfg.publicKey, p->endpoint, p->cur != nullptr, p->handshakes, p->lastHandshake});
    std::lock_guard lk(d->statusMu_);
    d->status_ = std::move(st);
  };
  return {dev, {}};
}

const Key32& wgDevice::publicKey() const { return impl_->local.key.publicKey(); }

Error wgDevice::addPeer(WgPeerConfig pc) {
  if (impl_->byKey.count(pc.publicKey)) return errString("wireguard: peer already added");
  if (pc.publicKey == publicKey()) return errString("wireguard: a peer cannot have our own key");
  auto p = std::make_unique<Peer>(impl_->local, std::move(pc), impl_->cfg.timings);
  if (!p->keys.ssValid) return errString("wireguard: peer key is a low-order point");
  impl_->byKey[p->cfg.publicKey] = p.get();
  impl_->peers.push_back(std::move(p));
  impl_->changed();
  return {};
}

Error wgDevice::removePeer(const Key32& key) {
  auto& d = *impl_;
  auto it = d.byKey.find(key);
  if (it == d.byKey.end()) return errString("wireguard: no such peer");
  Peer* p = it->second;
  wgdev::dropKeypair(d, p->prev);
  wgdev::dropKeypair(d, p->cur);
  wgdev::dropKeypair(d, p->next);
  if (p->handshake) wgdev::dropIndex(d, p->handshake->localIndex);
  // No index may outlive the peer it points at.
  std::erase_if(d.byIndex, [p](const auto& e) { return e.second == p; });
  d.byKey.erase(it);
  std::erase_if(d.peers, [p](const std::unique_ptr<Peer>& q) { return q.get() == p; });
  d.changed();
  return {};
}

Error wgDevice::setAllowedIps(const Key32& key, std::vector<IpPrefix> allowed) {
  auto it = impl_->byKey.find(key);
  if (it == impl_->byKey.end()) return errString("wireguard: no such peer");
  it->second->cfg.allowedIps = std::move(allowed);
  return {};
}

bool wgDevice::hasPeer(const Key32& key) const { return impl_->byKey.count(key) != 0; }

void wgDevice::onPacket(PacketHandler h) { impl_->handler = std::move(h); }

void wgDevice::onUnknownPeer(std::function<void(const Key32&, const Endpoint&)> h) { impl_->unknownPeer = std::move(h); }

void wgDevice::start() {
  std::weak_ptr<wgDevice> w = shared_from_this();
  impl_->bind->start([w](const Endpoint& from, std::span<std::uint8_t> d) {
    auto self = w.lock();
    if (!self || self->impl_->closed) return;
    wgdev::receive(*self->impl_, self->stats_, self->forcedLoad_.load(), from, d);
  });
  armTimer(w, impl_.get(), &stats_);
}

// Both hop with post, never inline: a packet handler that answers through
// send() must not re-enter the receive path it is called from.
void wgDevice::close() {
  asio::post(ex_, [self = shared_from_this()] {
    auto& d = *self->impl_;
    if (d.closed) return;
    d.closed = true;
    d.timer.cancel();
    d.bind->close();
    for (auto& p : d.peers) {
      wgdev::dropKeypair(d, p->prev);
      wgdev::dropKeypair(d, p->cur);
      wgdev::dropKeypair(d, p->next);
      p->handshake.reset();
      p->queue.clear();
    }
  });
}

void wgDevice::send(std::vector<std::uint8_t> ipPacket) {
  asio::post(ex_, [self = shared_from_this(), pkt = std::move(ipPacket)]() mutable {
    routeAndSend(*self->impl_, self->stats_, std::move(pkt));
  });
}

std::vector<WgPeerStatus> wgDevice::status() const {
  std::lock_guard lk(statusMu_);
  return status_;
}

}  // namespace yarvo::overlay
