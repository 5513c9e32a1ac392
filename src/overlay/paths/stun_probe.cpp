#include "overlay/paths/stun_probe.h"

#include <cstring>

namespace yarvo::overlay {

namespace {

constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::uint16_t kMappedAddress = 0x0001, kXorMappedAddress = 0x0020;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// One address attribute's value; xored with the cookie and txid when x.
std::optional<Endpoint> readAddress(Bytes v, bool x, const std::uint8_t* header) {
  if (v.size() < 4) return std::nullopt;
  std::uint16_t port = be16(v.data() + 2);
  if (x) port ^= static_cast<std::uint16_t>(kCookie >> 16);
  if (v[1] == 1 && v.size() == 8) {
    asio::ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; i++) b[i] = v[4 + i] ^ (x ? header[4 + i] : 0);
    return Endpoint(asio::ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() == 20) {
    asio::ip::address_v6::bytes_type b;
    // The cookie and the transaction id follow each other in the header.
    for (int i = 0; i < 16; i++) b[i] = v[4 + i] ^ (x ? header[4 + i] : 0);
    return Endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> stunRequest(const TxId& txid) {
  std::vector<std::uint8_t> m(20, 0);
  m[1] = 0x01;  // binding request, no attributes
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  std::memcpy(m.data() + 8, txid.data(), 12);
  return m;
}

bool isStunResponse(Bytes d) {
  return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 &&
         d[7] == 0x42;
}

std::optional<TxId> stunTxId(Bytes d) {
  if (!isStunResponse(d)) return std::nullopt;
  TxId t;
  std::memcpy(t.data(), d.data() + 8, 12);
  return t;
}

std::optional<Endpoint> parseStunResponse(Bytes d, const TxId& txid) {
  if (!isStunResponse(d) || std::memcmp(d.data() + 8, txid.data(), 12) != 0) return std::nullopt;
  std::size_t len = be16(d.data() + 2);
  if (len % 4 || 20 + len > d.size()) return std::nullopt;
  std::optional<Endpoint> mapped, xmapped;
  std::size_t at = 20, end = 20 + len;
  while (at + 4 <= end) {
    std::uint16_t type = be16(d.data() + at), alen = be16(d.data() + at + 2);
    if (alen > end - at - 4) return std::nullopt;
    Bytes v = d.subspan(at + 4, alen);
    if (type == kXorMappedAddress && !xmapped) xmapped = readAddress(v, true, d.data());
    if (type == kMappedAddress && !mapped) mapped = readAddress(v, false, d.data());
    at += 4 + (alen + 3u) / 4 * 4;
  }
  return xmapped ? xmapped : mapped;
}

}  // namespace yarvo::overlay
