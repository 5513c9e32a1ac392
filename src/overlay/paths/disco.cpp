#include "overlay/paths/disco.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace yarvo::overlay {

namespace {

constexpr std::size_t kHead = 4 + 32 + 24;
constexpr std::size_t kPingBody = 1 + 12;
constexpr std::size_t kPongBody = kPingBody + 16 + 2;

std::array<std::uint8_t, 36> associated(Bytes datagram) {
  std::array<std::uint8_t, 36> ad{};
  std::memcpy(ad.data(), datagram.data(), ad.size());
  return ad;
}

}  // namespace

bool isDisco(Bytes d) { return d.size() >= 4 && std::equal(kDiscoMagic.begin(), kDiscoMagic.end(), d.begin()); }

std::optional<Key32> discoSender(Bytes d) {
  if (!isDisco(d) || d.size() < kHead + kPingBody + kTagLen) return std::nullopt;
  Key32 k;
  std::memcpy(k.data(), d.data() + 4, 32);
  return k;
}

bool discoKey(const PrivateKey& ours, const Key32& theirs, SecretKey& out) {
  SecretKey dh;
  if (!ours.dh(theirs, dh)) return false;
  // Domain-separated from WireGuard's own use of the same exchange.
  static constexpr std::string_view label = "yarvo path finding v1";
  Key32 k = hash({Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), dh});
  std::memcpy(out.data(), k.data(), 32);
  wipe(k.data(), k.size());
  return true;
}

std::vector<std::uint8_t> sealDisco(const Key32& ourPublic, const SecretKey& shared, const discoMsg& m) {
  std::vector<std::uint8_t> body(m.type == discoType::pong ? kPongBody : kPingBody);
  body[0] = static_cast<std::uint8_t>(m.type);
  std::memcpy(body.data() + 1, m.txid.data(), 12);
  if (m.type == discoType::pong) {
    auto a = m.observed.address();
    asio::ip::address_v6 v6 =
        a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(body.data() + 13, b.data(), 16);
    body[29] = static_cast<std::uint8_t>(m.observed.port() >> 8);
    body[30] = static_cast<std::uint8_t>(m.observed.port());
  }
  std::vector<std::uint8_t> out(kHead + body.size() + kTagLen);
  std::memcpy(out.data(), kDiscoMagic.data(), 4);
  std::memcpy(out.data() + 4, ourPublic.data(), 32);
  randomBytes(MutBytes(out.data() + 36, 24));
  auto ad = associated(out);
  xaeadSeal(shared, Bytes(out.data() + 36, 24), body, ad, MutBytes(out.data() + kHead, body.size() + kTagLen));
  return out;
}

std::optional<discoMsg> openDisco(Bytes d, const SecretKey& shared) {
  if (!isDisco(d)) return std::nullopt;
  std::size_t n = d.size();
  if (n != kHead + kPingBody + kTagLen && n != kHead + kPongBody + kTagLen) return std::nullopt;
  std::array<std::uint8_t, kPongBody> body{};
  std::size_t len = n - kHead - kTagLen;
  if (!xaeadOpen(shared, d.subspan(36, 24), d.subspan(kHead), associated(d), MutBytes(body.data(), len)))
    return std::nullopt;
  discoMsg m;
  if (body[0] == 1 && len == kPingBody) {
    m.type = discoType::ping;
  } else if (body[0] == 2 && len == kPongBody) {
    m.type = discoType::pong;
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), body.data() + 13, 16);
    asio::ip::address_v6 v6(b);
    asio::ip::address a = v6;
    if (v6.is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    m.observed = Endpoint(a, static_cast<std::uint16_t>(body[29] << 8 | body[30]));
  } else {
    return std::nullopt;
  }
  std::memcpy(m.txid.data(), body.data() + 1, 12);
  return m;
}

std::optional<relayFrame> parseRelayFrame(Bytes f) {
  if (f.size() < 32 || f.size() - 32 > kRelayMaxPayload) return std::nullopt;
  relayFrame r;
  std::memcpy(r.key.data(), f.data(), 32);
  r.payload = f.subspan(32);
  return r;
}

std::vector<std::uint8_t> makeRelayFrame(const Key32& key, Bytes payload) {
  std::vector<std::uint8_t> out(32 + payload.size());
  std::memcpy(out.data(), key.data(), 32);
  if (!payload.empty()) std::memcpy(out.data() + 32, payload.data(), payload.size());
  return out;
}

}  // namespace yarvo::overlay
