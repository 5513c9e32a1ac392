#pragma once
// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as WireGuard runs it.
//
// Pure functions over explicit state: they touch no clock, socket or peer
// table, so a test can drive them with fixed keys and compare every
// chaining key and hash. Each consume function works on copies and changes
// the caller's state only when the whole message checked out, so a forged
// message leaves nothing behind. mac1 and mac2 are the cookie layer's job.
#include <array>
#include <cstdint>
#include <optional>

#include "overlay/wg/crypto.h"
#include "overlay/wg/messages.h"

namespace yarvo::overlay {

using Timestamp = std::array<std::uint8_t, 12>;

// This node's static key with what the handshake derives from it once.
struct LocalIdentity {
  PrivateKey key;
  Key32 initialHash{};  // HASH(HASH(HASH(construction) || identifier) || our public key)
  Key32 mac1Key{};      // HASH("mac1----" || our public key)
  Key32 cookieKey{};    // HASH("cookie--" || our public key)
  explicit LocalIdentity(PrivateKey k);
};

// What we know of one remote static key.
struct PeerKeys {
  Key32 remoteStatic{};
  SecretKey psk;             // all zeros when none is configured
  SecretKey precomputedSS;   // DH(our static, their static), fixed per pair
  bool ssValid = false;
  Key32 initialHash{};       // as LocalIdentity's, for their public key
  Key32 mac1Key{}, cookieKey{};
  Timestamp latestTimestamp{};  // the greatest initiation timestamp accepted from them
  PeerKeys(const LocalIdentity& local, const Key32& remote, Bytes psk32);
};

struct HandshakeState {
  SecretKey ck;
  Key32 h{};
};

// The initiator's side, kept from sending an initiation to reading its response.
struct InitiatorHandshake {
  HandshakeState st;
  PrivateKey ephemeral;
  std::uint32_t localIndex = 0;
};

// What a checked initiation gives the responder.
struct ConsumedInitiation {
  HandshakeState st;
  Key32 remoteStatic{};
  Key32 remoteEphemeral{};
  std::uint32_t remoteIndex = 0;
  Timestamp timestamp{};
};

struct SessionKeys {
  SecretKey send, recv;
};

// Chaining key and hash before any message: HASH(construction) and
// HASH(that || identifier).
const HandshakeState& initialState();

// Fills every field of out but the two MACs.
bool createInitiation(const LocalIdentity& local, const PeerKeys& peer, PrivateKey ephemeral, const Timestamp& ts,
                      std::uint32_t localIndex, InitiatorHandshake& hs, Initiation& out);

// Decrypts the initiator's static key and asks findPeer for it; an unknown
// key costs exactly the one DH that revealed it. The timestamp replay check
// is left to the caller, who owns latestTimestamp.
template <class Find>
std::optional<ConsumedInitiation> consumeInitiation(const LocalIdentity& local, const Initiation& m, Find&& findPeer);
bool consumeInitiationStatic(const LocalIdentity& local, const Initiation& m, HandshakeState& st, Key32& remoteStatic);
bool consumeInitiationFinish(const Initiation& m, const PeerKeys& peer, HandshakeState& st, Timestamp& ts);

bool createResponse(const PeerKeys& peer, const ConsumedInitiation& in, PrivateKey ephemeral, std::uint32_t localIndex,
                    HandshakeState& st, Response& out);
bool consumeResponse(const LocalIdentity& local, const PeerKeys& peer, const InitiatorHandshake& hs, const Response& m,
                     HandshakeState& st);

SessionKeys deriveSession(const HandshakeState& st, bool initiator);

template <class Find>
std::optional<ConsumedInitiation> consumeInitiation(const LocalIdentity& local, const Initiation& m, Find&& findPeer) {
  ConsumedInitiation c;
  if (!consumeInitiationStatic(local, m, c.st, c.remoteStatic)) return std::nullopt;
  const PeerKeys* peer = findPeer(c.remoteStatic);
  if (!peer) return std::nullopt;
  if (!consumeInitiationFinish(m, *peer, c.st, c.timestamp)) return std::nullopt;
  c.remoteEphemeral = m.ephemeral;
  c.remoteIndex = m.sender;
  return c;
}

}  // namespace yarvo::overlay
