#include "overlay/wg/messages.h"

#include <cstring>

namespace yarvo::overlay {

namespace {

// A cursor that cannot step outside its datagram.
struct Reader {
  Bytes d;
  std::size_t at = 0;
  template <std::size_t N>
  void take(std::array<std::uint8_t, N>& out) {
    std::memcpy(out.data(), d.data() + at, N);
    at += N;
  }
  std::uint32_t le32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= std::uint32_t(d[at + i]) << (8 * i);
    at += 4;
    return v;
  }
  std::uint64_t le64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= std::uint64_t(d[at + i]) << (8 * i);
    at += 8;
    return v;
  }
};

struct Writer {
  std::uint8_t* p;
  std::size_t at = 0;
  template <std::size_t N>
  void put(const std::array<std::uint8_t, N>& v) {
    std::memcpy(p + at, v.data(), N);
    at += N;
  }
  void le32(std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void le64(std::uint64_t v) {
    for (int i = 0; i < 8; i++) p[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void type(std::uint8_t t) { le32(t); }
};

}  // namespace

std::uint8_t messageType(Bytes d) {
  if (d.size() < 4 || d[1] || d[2] || d[3]) return 0;
  return d[0] >= kMsgInitiation && d[0] <= kMsgTransport ? d[0] : 0;
}

std::optional<Initiation> parseInitiation(Bytes d) {
  if (d.size() != kInitiationLen || messageType(d) != kMsgInitiation) return std::nullopt;
  Reader r{d, 4};
  Initiation m;
  m.sender = r.le32();
  r.take(m.ephemeral);
  r.take(m.encStatic);
  r.take(m.encTimestamp);
  r.take(m.mac1);
  r.take(m.mac2);
  return m;
}

std::optional<Response> parseResponse(Bytes d) {
  if (d.size() != kResponseLen || messageType(d) != kMsgResponse) return std::nullopt;
  Reader r{d, 4};
  Response m;
  m.sender = r.le32();
  m.receiver = r.le32();
  r.take(m.ephemeral);
  r.take(m.encNothing);
  r.take(m.mac1);
  r.take(m.mac2);
  return m;
}

std::optional<CookieReply> parseCookieReply(Bytes d) {
  if (d.size() != kCookieReplyLen || messageType(d) != kMsgCookieReply) return std::nullopt;
  Reader r{d, 4};
  CookieReply m;
  m.receiver = r.le32();
  r.take(m.nonce);
  r.take(m.encCookie);
  return m;
}

std::optional<TransportHeader> parseTransportHeader(Bytes d) {
  if (d.size() < kTransportMinLen || messageType(d) != kMsgTransport) return std::nullopt;
  Reader r{d, 4};
  TransportHeader h;
  h.receiver = r.le32();
  h.counter = r.le64();
  return h;
}

std::array<std::uint8_t, kInitiationLen> encode(const Initiation& m) {
  std::array<std::uint8_t, kInitiationLen> out{};
  Writer w{out.data()};
  w.type(kMsgInitiation);
  w.le32(m.sender);
  w.put(m.ephemeral);
  w.put(m.encStatic);
  w.put(m.encTimestamp);
  w.put(m.mac1);
  w.put(m.mac2);
  return out;
}

std::array<std::uint8_t, kResponseLen> encode(const Response& m) {
  std::array<std::uint8_t, kResponseLen> out{};
  Writer w{out.data()};
  w.type(kMsgResponse);
  w.le32(m.sender);
  w.le32(m.receiver);
  w.put(m.ephemeral);
  w.put(m.encNothing);
  w.put(m.mac1);
  w.put(m.mac2);
  return out;
}

std::array<std::uint8_t, kCookieReplyLen> encode(const CookieReply& m) {
  std::array<std::uint8_t, kCookieReplyLen> out{};
  Writer w{out.data()};
  w.type(kMsgCookieReply);
  w.le32(m.receiver);
  w.put(m.nonce);
  w.put(m.encCookie);
  return out;
}

void encodeTransportHeader(const TransportHeader& h, MutBytes out16) {
  Writer w{out16.data()};
  w.type(kMsgTransport);
  w.le32(h.receiver);
  w.le64(h.counter);
}

}  // namespace yarvo::overlay
