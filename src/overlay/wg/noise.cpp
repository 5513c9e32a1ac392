#include "overlay/wg/noise.h"

#include <cstring>
#include <string_view>

namespace yarvo::overlay {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes str(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

void mixHash(Key32& h, Bytes data) { h = hash({h, data}); }

void mixKey(SecretKey& ck, Bytes input) {
  SecretKey next;
  SecretKey* outs[] = {&next};
  kdf(ck, input, outs);
  ck = next;
}

void mixKey2(SecretKey& ck, Bytes input, SecretKey& k) {
  SecretKey next;
  SecretKey* outs[] = {&next, &k};
  kdf(ck, input, outs);
  ck = next;
}

Key32 labelled(std::string_view label, const Key32& pub) { return hash({str(label), pub}); }

}  // namespace

const HandshakeState& initialState() {
  static const HandshakeState s = [] {
    HandshakeState st;
    Key32 c = hash({str(kConstruction)});
    std::memcpy(st.ck.data(), c.data(), 32);
    st.h = hash({c, str(kIdentifier)});
    return st;
  }();
  return s;
}

LocalIdentity::LocalIdentity(PrivateKey k) : key(std::move(k)) {
  initialHash = hash({initialState().h, key.publicKey()});
  mac1Key = labelled(kLabelMac1, key.publicKey());
  cookieKey = labelled(kLabelCookie, key.publicKey());
}

PeerKeys::PeerKeys(const LocalIdentity& local, const Key32& remote, Bytes psk32) : remoteStatic(remote) {
  if (psk32.size() == 32) std::memcpy(psk.data(), psk32.data(), 32);
  ssValid = local.key.dh(remote, precomputedSS);
  initialHash = hash({initialState().h, remote});
  mac1Key = labelled(kLabelMac1, remote);
  cookieKey = labelled(kLabelCookie, remote);
}

bool createInitiation(const LocalIdentity& local, const PeerKeys& peer, PrivateKey ephemeral, const Timestamp& ts,
                      std::uint32_t localIndex, InitiatorHandshake& hs, Initiation& out) {
  if (!peer.ssValid) return false;
  HandshakeState st;
  st.ck = initialState().ck;
  st.h = peer.initialHash;
  const Key32& e = ephemeral.publicKey();
  out.sender = localIndex;
  out.ephemeral = e;
  mixKey(st.ck, e);
  mixHash(st.h, e);
  SecretKey shared, k;
  if (!ephemeral.dh(peer.remoteStatic, shared)) return false;
  mixKey2(st.ck, shared, k);
  aeadSeal(k, 0, local.key.publicKey(), st.h, out.encStatic);
  mixHash(st.h, out.encStatic);
  mixKey2(st.ck, peer.precomputedSS, k);
  aeadSeal(k, 0, ts, st.h, out.encTimestamp);
  mixHash(st.h, out.encTimestamp);
  out.mac1 = {};
  out.mac2 = {};
  hs.st = st;
  hs.ephemeral = std::move(ephemeral);
  hs.localIndex = localIndex;
  return true;
}

bool consumeInitiationStatic(const LocalIdentity& local, const Initiation& m, HandshakeState& st, Key32& remoteStatic) {
  st.ck = initialState().ck;
  st.h = local.initialHash;
  mixKey(st.ck, m.ephemeral);
  mixHash(st.h, m.ephemeral);
  SecretKey shared, k;
  if (!local.key.dh(m.ephemeral, shared)) return false;
  mixKey2(st.ck, shared, k);
  if (!aeadOpen(k, 0, m.encStatic, st.h, remoteStatic)) return false;
  mixHash(st.h, m.encStatic);
  return true;
}

bool consumeInitiationFinish(const Initiation& m, const PeerKeys& peer, HandshakeState& st, Timestamp& ts) {
  if (!peer.ssValid) return false;
  SecretKey k;
  mixKey2(st.ck, peer.precomputedSS, k);
  if (!aeadOpen(k, 0, m.encTimestamp, st.h, ts)) return false;
  mixHash(st.h, m.encTimestamp);
  return true;
}

namespace {

// The steps both sides of the response share once the DH results are known.
void responseTail(const PeerKeys& peer, HandshakeState& st, SecretKey& k) {
  SecretKey next, tau;
  SecretKey* outs[] = {&next, &tau, &k};
  kdf(st.ck, peer.psk, outs);
  st.ck = next;
  mixHash(st.h, tau);
}

}  // namespace

bool createResponse(const PeerKeys& peer, const ConsumedInitiation& in, PrivateKey ephemeral, std::uint32_t localIndex,
                    HandshakeState& out, Response& m) {
  HandshakeState st = in.st;
  const Key32& e = ephemeral.publicKey();
  m.sender = localIndex;
  m.receiver = in.remoteIndex;
  m.ephemeral = e;
  mixKey(st.ck, e);
  mixHash(st.h, e);
  SecretKey shared;
  if (!ephemeral.dh(in.remoteEphemeral, shared)) return false;
  mixKey(st.ck, shared);
  if (!ephemeral.dh(peer.remoteStatic, shared)) return false;
  mixKey(st.ck, shared);
  SecretKey k;
  responseTail(peer, st, k);
  aeadSeal(k, 0, {}, st.h, m.encNothing);
  mixHash(st.h, m.encNothing);
  m.mac1 = {};
  m.mac2 = {};
  out = st;
  return true;
}

bool consumeResponse(const LocalIdentity& local, const PeerKeys& peer, const InitiatorHandshake& hs, const Response& m,
                     HandshakeState& out) {
  if (m.receiver != hs.localIndex || !hs.ephemeral.valid()) return false;
  HandshakeState st = hs.st;
  mixKey(st.ck, m.ephemeral);
  mixHash(st.h, m.ephemeral);
  SecretKey shared;
  if (!hs.ephemeral.dh(m.ephemeral, shared)) return false;
  mixKey(st.ck, shared);
  if (!local.key.dh(m.ephemeral, shared)) return false;
  mixKey(st.ck, shared);
  SecretKey k;
  responseTail(peer, st, k);
  std::uint8_t none[1];
  if (!aeadOpen(k, 0, m.encNothing, st.h, MutBytes(none, 0))) return false;
  mixHash(st.h, m.encNothing);
  out = st;
  return true;
}

SessionKeys deriveSession(const HandshakeState& st, bool initiator) {
  SessionKeys s;
  SecretKey a, b;
  SecretKey* outs[] = {&a, &b};
  kdf(st.ck, {}, outs);
  s.send = initiator ? a : b;
  s.recv = initiator ? b : a;
  return s;
}

}  // namespace yarvo::overlay
