#include "stun/stun.h"

#include <algorithm>
#include <cstring>

namespace yarvo::stun {

namespace ip = boost::asio::ip;

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
bool cookieAt(const std::uint8_t* p) { return (std::uint32_t{be16(p)} << 16 | be16(p + 2)) == kMagicCookie; }
void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v & 0xff));
}

void putHeader(std::vector<std::uint8_t>& o, std::uint16_t type, std::uint16_t length, const TxId& txid) {
  put16(o, type);
  put16(o, length);
  put16(o, static_cast<std::uint16_t>(kMagicCookie >> 16));
  put16(o, static_cast<std::uint16_t>(kMagicCookie & 0xffff));
  o.insert(o.end(), txid.begin(), txid.end());
}

// One address attribute's value; XORed with the cookie and the transaction
// ID (which follow each other in the header) when x.
std::optional<Endpoint> readAddress(Bytes v, bool x, const std::uint8_t* header) {
  if (v.size() < 4) return std::nullopt;
  std::uint16_t port = be16(v.data() + 2);
  if (x) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (v[1] == 1 && v.size() == 8) {
    ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; i++) b[i] = v[4 + i] ^ (x ? header[4 + i] : 0);
    return Endpoint(ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() == 20) {
    ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; i++) b[i] = v[4 + i] ^ (x ? header[4 + i] : 0);
    return Endpoint(ip::address_v6(b), port);
  }
  return std::nullopt;
}

void putAddress(std::vector<std::uint8_t>& o, std::uint16_t type, const Endpoint& ep, const std::uint8_t* mask) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  std::vector<std::uint8_t> bytes;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  std::uint16_t port = ep.port();
  if (mask) {
    port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= mask[i];
  }
  put16(o, type);
  put16(o, static_cast<std::uint16_t>(4 + bytes.size()));
  o.push_back(0);
  o.push_back(a.is_v4() ? 0x01 : 0x02);
  put16(o, port);
  o.insert(o.end(), bytes.begin(), bytes.end());
}

}  // namespace

bool hasHeader(Bytes d, std::uint16_t type) {
  return d.size() >= kHeaderLen && be16(d.data()) == type && cookieAt(d.data() + 4);
}

std::optional<TxId> txId(Bytes d, std::uint16_t type) {
  if (!hasHeader(d, type)) return std::nullopt;
  TxId t;
  std::memcpy(t.data(), d.data() + 8, t.size());
  return t;
}

std::optional<message> decode(Bytes d) {
  if (d.size() < kHeaderLen || !cookieAt(d.data() + 4)) return std::nullopt;
  std::size_t len = be16(d.data() + 2);
  if (len % 4 || len > d.size() - kHeaderLen) return std::nullopt;
  message m;
  m.type = be16(d.data());
  std::memcpy(m.txid.data(), d.data() + 8, m.txid.size());
  m.length = kHeaderLen + len;
  // The length is a multiple of 4, so an attribute whose value fits has room
  // for its padding as well.
  for (std::size_t at = kHeaderLen; at < m.length;) {
    std::uint16_t type = be16(d.data() + at), alen = be16(d.data() + at + 2);
    if (alen > m.length - at - 4) return std::nullopt;
    Bytes v = d.subspan(at + 4, alen);
    if (type == kXorMappedAddress && !m.xorMapped) m.xorMapped = readAddress(v, true, d.data());
    if (type == kMappedAddress && !m.mapped) m.mapped = readAddress(v, false, d.data());
    at += 4 + (alen + 3u) / 4 * 4;
  }
  return m;
}

std::vector<std::uint8_t> bindingRequest(const TxId& txid) {
  static constexpr char kText[] = "Yarvo node STUN ping";  // 20 bytes: no attribute padding of its own
  constexpr std::size_t textLen = sizeof kText - 1;
  static_assert(kHeaderLen + 4 + textLen == kMaxAnswerLen);
  std::vector<std::uint8_t> m;
  putHeader(m, kBindingRequest, static_cast<std::uint16_t>(4 + textLen), txid);
  put16(m, kSoftware);
  put16(m, static_cast<std::uint16_t>(textLen));
  m.insert(m.end(), kText, kText + textLen);
  return m;
}

std::vector<std::uint8_t> bindingSuccess(const TxId& txid, const Endpoint& seen) {
  std::vector<std::uint8_t> m;
  putHeader(m, kBindingSuccess, 0, txid);
  std::array<std::uint8_t, 16> mask;  // the cookie, then the transaction ID
  std::copy(m.begin() + 4, m.end(), mask.begin());
  putAddress(m, kXorMappedAddress, seen, mask.data());
  std::uint16_t len = static_cast<std::uint16_t>(m.size() - kHeaderLen);
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len & 0xff);
  return m;
}

}  // namespace yarvo::stun
