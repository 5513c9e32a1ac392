#pragma once
// STUN Binding messages (RFC 5389): the request a node sends to learn where
// its UDP socket is seen from, and the success response that tells it. One
// codec for both sides, so the node's probe (overlay/paths/stun_probe.h) and
// yarvo-server's responder (server/stun_responder.h) cannot drift apart.
//
// decode reads outside bytes through bounds checks only: a message is the
// 20-byte header with the magic cookie, a length that is a multiple of 4 and
// fits the datagram, and attributes that tile that length exactly (each
// padded to 4 bytes). What a side accepts beyond that (which type, which
// transaction, bytes after the message) is the side's own rule.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace yarvo::stun {

using Bytes = std::span<const std::uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;
using TxId = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kMappedAddress = 0x0001, kXorMappedAddress = 0x0020, kSoftware = 0x8022;
// The longest answer bindingSuccess gives (XOR-MAPPED-ADDRESS of an IPv6
// address), which is what bindingRequest pads a request to.
inline constexpr std::size_t kMaxAnswerLen = kHeaderLen + 4 + 20;

// The fixed header alone: long enough for it, of this type, with the magic
// cookie. Cheap, to tell STUN from the other traffic of a shared socket.
bool hasHeader(Bytes d, std::uint16_t type);
// The transaction ID of a datagram that hasHeader(d, type).
std::optional<TxId> txId(Bytes d, std::uint16_t type);

struct message {
  std::uint16_t type = 0;
  TxId txid{};
  std::size_t length = 0;  // header and attributes; the datagram may hold more after them
  // The first readable attribute of each kind (IPv4 or IPv6, of the right size).
  std::optional<Endpoint> xorMapped, mapped;
};
std::optional<message> decode(Bytes d);

// Padded to kMaxAnswerLen with a SOFTWARE attribute, so that no answer is
// larger than the request: a responder then gives a forged source nothing
// more than it sent. SOFTWARE is comprehension-optional, so every RFC 5389
// server still answers it (RFC 5780's PADDING is comprehension-required and
// would get a 420 from a server without it).
std::vector<std::uint8_t> bindingRequest(const TxId& txid);
// XOR-MAPPED-ADDRESS of seen and nothing else (32 bytes for IPv4, 44 for
// IPv6); an IPv4-mapped IPv6 source is written as the IPv4 address it is.
std::vector<std::uint8_t> bindingSuccess(const TxId& txid, const Endpoint& seen);

}  // namespace yarvo::stun
