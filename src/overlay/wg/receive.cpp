// The device's receive path: what each of the four message types may change.
// The order of the checks inside each handler is the point: the cheap MAC
// before any DH, the replay check before the AEAD but its update after, and
// the endpoint taken from a datagram only once that datagram proved itself.
#include <cstring>

#include "overlay/wg/peer.h"

namespace yarvo::overlay::wgdev {

namespace {

// The MAC gate for both handshake messages. false: drop (a cookie reply may
// have gone out instead).
bool passMacs(wgDevice::Impl& d, WgStats& s, bool forced, Bytes msg, std::size_t macAt, std::uint32_t sender,
              const Endpoint& from, Clock::time_point now) {
  if (!d.checker.checkMac1(msg, macAt)) {
    s.badMac1++;
    return false;
  }
  bool underLoad = d.load.count(now) || forced;
  if (!underLoad) return true;
  auto src = sourceBytes(from);
  if (d.checker.checkMac2(msg, macAt, src, now)) return true;
  auto reply = encode(d.checker.makeReply(msg, macAt, sender, src, now));
  d.bind->send(from, reply);
  s.cookieRepliesSent++;
  return false;
}

void handleInitiation(wgDevice::Impl& d, WgStats& s, bool forced, const Endpoint& from, Bytes msg,
                      Clock::time_point now) {
  auto m = parseInitiation(msg);
  if (!m) {
    s.malformed++;
    return;
  }
  if (!passMacs(d, s, forced, msg, kInitiationMac1, m->sender, from, now)) return;
  if (!d.limiter.allow(from.address(), now)) {
    s.rateLimited++;
    return;
  }
  Peer* peer = nullptr;
  auto in = consumeInitiation(d.local, *m, [&](const Key32& k) -> const PeerKeys* {
    auto it = d.byKey.find(k);
    if (it == d.byKey.end()) {
      if (d.unknownPeer) d.unknownPeer(k, from);
      return nullptr;
    }
    peer = it->second;
    return &peer->keys;
  });
  if (!in) {
    if (!peer) s.unknownPeer++; else s.badAuth++;
    return;
  }
  // TAI64N compares as big-endian bytes: a replayed or older initiation loses.
  if (std::memcmp(in->timestamp.data(), peer->keys.latestTimestamp.data(), 12) <= 0) {
    s.staleTimestamp++;
    return;
  }
  std::uint32_t index = newIndex(d, peer);
  HandshakeState st;
  Response r;
  if (!createResponse(peer->keys, *in, PrivateKey::generate(), index, st, r)) {
    dropIndex(d, index);
    return;
  }
  peer->keys.latestTimestamp = in->timestamp;
  peer->endpoint = from;
  // Their initiation supersedes ours: one handshake per pair at a time.
  if (peer->handshake) dropIndex(d, peer->handshake->localIndex);
  peer->handshake.reset();
  dropKeypair(d, peer->next);
  peer->next = std::make_unique<Keypair>();
  peer->next->keys = deriveSession(st, false);
  peer->next->localIndex = index;
  peer->next->remoteIndex = in->remoteIndex;
  peer->next->use = {now, 0, false};
  auto bytes = encode(r);
  peer->cookie.addMacs(bytes, kResponseMac1, now);
  d.bind->send(from, bytes);
  peer->times.lastSent = now;
  peer->handshakes++;
  peer->lastHandshake = std::chrono::system_clock::now();
  s.initiationsTaken++;
  d.changed();
}

void handleResponse(wgDevice::Impl& d, WgStats& s, bool forced, const Endpoint& from, Bytes msg,
                    Clock::time_point now) {
  auto m = parseResponse(msg);
  if (!m) {
    s.malformed++;
    return;
  }
  if (!passMacs(d, s, forced, msg, kResponseMac1, m->sender, from, now)) return;
  auto it = d.byIndex.find(m->receiver);
  if (it == d.byIndex.end() || !it->second->handshake || it->second->handshake->localIndex != m->receiver) {
    s.unknownPeer++;
    return;
  }
  Peer& p = *it->second;
  HandshakeState st;
  if (!consumeResponse(d.local, p.keys, *p.handshake, *m, st)) {
    s.badAuth++;
    return;
  }
  auto kp = std::make_unique<Keypair>();
  kp->keys = deriveSession(st, true);
  kp->localIndex = p.handshake->localIndex;  // the handshake's index lives on as the key's
  kp->remoteIndex = m->sender;
  kp->use = {now, 0, true};
  p.handshake.reset();
  dropKeypair(d, p.next);
  dropKeypair(d, p.prev);
  p.prev = std::move(p.cur);
  p.cur = std::move(kp);
  p.endpoint = from;
  p.times.attemptStarted.reset();
  p.times.lastInitiation.reset();
  p.times.sentUnanswered.reset();
  p.times.newestKey = now;
  p.handshakes++;
  p.lastHandshake = std::chrono::system_clock::now();
  s.responsesTaken++;
  flushQueue(d, s, p, now);
  // The responder may not send on this key until it hears from us on it.
  if (p.times.lastSent != now) sealAndSend(d, s, p, {}, now);
  d.changed();
}

void handleCookieReply(wgDevice::Impl& d, WgStats& s, Bytes msg, Clock::time_point now) {
  auto m = parseCookieReply(msg);
  if (!m) {
    s.malformed++;
    return;
  }
  auto it = d.byIndex.find(m->receiver);
  if (it == d.byIndex.end()) return;
  // Never an endpoint change: a cookie reply proves nothing about its sender.
  if (it->second->cookie.consumeReply(*m, now)) s.cookieRepliesTaken++;
}

bool sourceAllowed(const Peer& p, std::span<std::uint8_t>& plain, WgStats& s) {
  auto ip = parseIpHeader(plain);
  if (!ip) {
    s.malformed++;
    return false;
  }
  plain = plain.first(ip->length);  // the padding goes
  for (auto& pre : p.cfg.allowedIps)
    if (pre.contains(ip->src)) return true;
  s.badSource++;
  return false;
}

void handleTransport(wgDevice::Impl& d, WgStats& s, const Endpoint& from, std::span<std::uint8_t> msg,
                     Clock::time_point now) {
  auto h = parseTransportHeader(msg);
  if (!h) {
    s.malformed++;
    return;
  }
  auto it = d.byIndex.find(h->receiver);
  if (it == d.byIndex.end()) return;
  Peer& p = *it->second;
  std::unique_ptr<Keypair>* slot = nullptr;
  for (auto* k : {&p.cur, &p.prev, &p.next})
    if (*k && (*k)->localIndex == h->receiver) slot = k;
  if (!slot) return;
  Keypair& k = **slot;
  const auto& w = d.cfg.timings;
  if (h->counter >= w.rejectAfterMessages || now - k.use.created >= w.rejectAfterTime) return;
  if (!k.replay.check(h->counter)) {
    s.replayed++;
    return;
  }
  auto sealed = msg.subspan(kTransportHeaderLen);
  auto plain = sealed.first(sealed.size() - kTagLen);
  if (!aeadOpen(k.keys.recv, h->counter, sealed, {}, plain)) {
    s.badAuth++;
    return;
  }
  if (!k.replay.accept(h->counter)) {
    s.replayed++;
    return;
  }
  bool moved = p.endpoint != from;
  p.endpoint = from;
  p.times.sentUnanswered.reset();
  if (slot == &p.next) {
    // The initiator used the new key: it is confirmed, and ours to send on.
    dropKeypair(d, p.prev);
    p.prev = std::move(p.cur);
    p.cur = std::move(p.next);
    p.times.attemptStarted.reset();
    p.times.lastInitiation.reset();
    p.times.newestKey = now;
    moved = true;
    flushQueue(d, s, p, now);
  }
  if (moved) d.changed();
  if (p.cur && rekeyOnReceive(p.cur->use, now, w) && !p.times.attemptStarted) sendInitiation(d, s, p, now);
  if (plain.empty()) {
    s.keepalivesTaken++;
    return;
  }
  if (!sourceAllowed(p, plain, s)) return;
  if (!p.times.receivedUnanswered) p.times.receivedUnanswered = now;
  s.packetsIn++;
  if (d.handler) d.handler(std::vector<std::uint8_t>(plain.begin(), plain.end()));
}

}  // namespace

void receive(wgDevice::Impl& d, WgStats& s, bool forced, const Endpoint& from, std::span<std::uint8_t> datagram) {
  auto now = Clock::now();
  switch (messageType(datagram)) {
    case kMsgInitiation: return handleInitiation(d, s, forced, from, datagram, now);
    case kMsgResponse: return handleResponse(d, s, forced, from, datagram, now);
    case kMsgCookieReply: return handleCookieReply(d, s, datagram, now);
    case kMsgTransport: return handleTransport(d, s, from, datagram, now);
    default: s.malformed++;
  }
}

}  // namespace yarvo::overlay::wgdev
