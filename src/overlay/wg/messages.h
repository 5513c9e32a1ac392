#pragma once
// The four WireGuard message layouts, read and written through bounds-checked
// code: every parser takes the datagram as it came off the wire and says
// whether it has exactly the shape its type demands.
#include <array>
#include <cstdint>
#include <optional>

#include "overlay/wg/crypto.h"

namespace yarvo::overlay {

enum : std::uint8_t { kMsgInitiation = 1, kMsgResponse = 2, kMsgCookieReply = 3, kMsgTransport = 4 };

constexpr std::size_t kInitiationLen = 148;
constexpr std::size_t kResponseLen = 92;
constexpr std::size_t kCookieReplyLen = 64;
constexpr std::size_t kTransportHeaderLen = 16;
constexpr std::size_t kTransportMinLen = kTransportHeaderLen + kTagLen;

// Where mac1 and mac2 sit in the two handshake messages.
constexpr std::size_t kInitiationMac1 = 116, kInitiationMac2 = 132;
constexpr std::size_t kResponseMac1 = 60, kResponseMac2 = 76;

struct Initiation {
  std::uint32_t sender = 0;
  Key32 ephemeral{};
  std::array<std::uint8_t, 32 + kTagLen> encStatic{};
  std::array<std::uint8_t, 12 + kTagLen> encTimestamp{};
  Mac16 mac1{}, mac2{};
};

struct Response {
  std::uint32_t sender = 0, receiver = 0;
  Key32 ephemeral{};
  std::array<std::uint8_t, kTagLen> encNothing{};
  Mac16 mac1{}, mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 16 + kTagLen> encCookie{};
};

struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
};

// The message type of a datagram, or 0 when its first four bytes are not a
// known type followed by three zero bytes.
std::uint8_t messageType(Bytes d);

std::optional<Initiation> parseInitiation(Bytes d);
std::optional<Response> parseResponse(Bytes d);
std::optional<CookieReply> parseCookieReply(Bytes d);
std::optional<TransportHeader> parseTransportHeader(Bytes d);

std::array<std::uint8_t, kInitiationLen> encode(const Initiation& m);
std::array<std::uint8_t, kResponseLen> encode(const Response& m);
std::array<std::uint8_t, kCookieReplyLen> encode(const CookieReply& m);
void encodeTransportHeader(const TransportHeader& h, MutBytes out16);

}  // namespace yarvo::overlay
