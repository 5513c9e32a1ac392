#pragma once
// Path-finding messages and relay frames: the bytes the node's paths are
// made of, apart from WireGuard's own.
//
// A path-finding message travels on the WireGuard socket and inside relay
// frames. Its first four bytes are a magic no WireGuard message starts with
// (those start with a type 1..4 and three zero bytes) and no STUN message
// either (those start with two zero bits):
//
//   magic[4] | sender's node key[32] | nonce[24] | sealed body + tag[16]
//
// The body is sealed with XChaCha20-Poly1305 under a key made from the X25519
// of the two nodes' static keys, with the magic and the sender's key as
// associated data, so only the holder of that node key can make a ping that
// opens, and a changed byte anywhere fails the tag.
//
//   ping: type 1 | txid[12]
//   pong: type 2 | txid[12] | the ping's source as seen: IPv6 (IPv4 mapped)[16] | port[2]
//
// Relay frames are a 32-byte node key (the destination on the way to the
// server, the source on the way back) and the datagram.
#include <array>
#include <optional>
#include <vector>

#include "overlay/wg/crypto.h"
#include "overlay/wg/udp.h"

namespace yarvo::overlay {

inline constexpr std::array<std::uint8_t, 4> kDiscoMagic{'Y', 'd', 's', 0xc1};
inline constexpr std::size_t kRelayMaxPayload = 65535;

using TxId = std::array<std::uint8_t, 12>;

enum class discoType : std::uint8_t { ping = 1, pong = 2 };

struct discoMsg {
  discoType type = discoType::ping;
  TxId txid{};
  Endpoint observed;  // pong only
};

bool isDisco(Bytes datagram);
// The sender's key, read before anything is opened; nullopt when the
// datagram is not a whole path-finding message.
std::optional<Key32> discoSender(Bytes datagram);
// The sealing key shared by two nodes; false for a low-order peer key.
bool discoKey(const PrivateKey& ours, const Key32& theirs, SecretKey& out);
std::vector<std::uint8_t> sealDisco(const Key32& ourPublic, const SecretKey& shared, const discoMsg& m);
// nullopt for anything but a message sealed with shared, of the right length.
std::optional<discoMsg> openDisco(Bytes datagram, const SecretKey& shared);

struct relayFrame {
  Key32 key{};
  Bytes payload;
};
// nullopt when shorter than a key or with a payload over kRelayMaxPayload.
std::optional<relayFrame> parseRelayFrame(Bytes frame);
std::vector<std::uint8_t> makeRelayFrame(const Key32& key, Bytes payload);

}  // namespace yarvo::overlay
