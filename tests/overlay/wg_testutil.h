#pragma once
// Small helpers for the WireGuard tests: hex, and IPv4 packets built by hand
// (the tests run below any TCP/IP stack).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/wg/crypto.h"

namespace yarvo::overlay::wgtest {

// Expects bare hex digits without separators and does not check them. An odd last digit is
// dropped.
inline std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 turns A to F into a to f, so both cases give 10 to 15.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

inline std::string hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// Short input leaves zeros at the end and long input is cut: arr<4>("0102") gives 01 02 00 00.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view s) {
  std::array<std::uint8_t, N> a{};
  auto v = unhex(s);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back into the low
// half, and the result is inverted. For ffff and 0002 the sum 10001 folds to 0002 and gives fffd.
inline std::uint16_t ipChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 header of protocol proto around body, checksummed.
inline std::vector<std::uint8_t> ipv4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                                      std::uint8_t proto, const std::vector<std::uint8_t>& body) {
  // Zero filling also sets the identification, fragment and checksum fields. The total must fit in
  // 16 bits, so body can have at most 65515 bytes.
  std::vector<std::uint8_t> p(20 + body.size());
  std::size_t len = p.size();
  p[0] = 0x45;
  p[2] = std::uint8_t(len >> 8);
  p[3] = std::uint8_t(len);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  auto c = ipChecksum(p.data(), 20);
  p[10] = std::uint8_t(c >> 8);
  p[11] = std::uint8_t(c);
  std::copy(body.begin(), body.end(), p.begin() + 20);
  return p;
}

// An ICMP echo request with identifier id, sequence seq and payload.
inline std::vector<std::uint8_t> icmpEcho(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                                          std::uint16_t id, std::uint16_t seq, std::string_view payload) {
  std::vector<std::uint8_t> b(8 + payload.size());
  b[0] = 8;
  b[4] = std::uint8_t(id >> 8);
  b[5] = std::uint8_t(id);
  b[6] = std::uint8_t(seq >> 8);
  b[7] = std::uint8_t(seq);
  std::copy(payload.begin(), payload.end(), b.begin() + 8);
  // ICMP over IPv4 covers only its own header and data, with no pseudo-header.
  auto c = ipChecksum(b.data(), b.size());
  b[2] = std::uint8_t(c >> 8);
  b[3] = std::uint8_t(c);
  return ipv4(src, dst, 1, b);
}

}  // namespace yarvo::overlay::wgtest

namespace yarvo::overlay::wgtest {

// A UDP datagram in IPv4, with its checksum over the pseudo-header.
inline std::vector<std::uint8_t> udp4(std::array<std::uint8_t, 4> src, std::uint16_t sport,
                                      std::array<std::uint8_t, 4> dst, std::uint16_t dport, std::string_view payload) {
  std::vector<std::uint8_t> u(8 + payload.size());
  u[0] = std::uint8_t(sport >> 8);
  u[1] = std::uint8_t(sport);
  u[2] = std::uint8_t(dport >> 8);
  u[3] = std::uint8_t(dport);
  u[4] = std::uint8_t(u.size() >> 8);
  u[5] = std::uint8_t(u.size());
  std::copy(payload.begin(), payload.end(), u.begin() + 8);
  // The pseudo-header exists only for the sum: both addresses, a zero byte, protocol 17 and the
  // UDP length again.
  std::vector<std::uint8_t> pseudo(src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  pseudo.insert(pseudo.end(), {0, 17, u[4], u[5]});
  pseudo.insert(pseudo.end(), u.begin(), u.end());
  auto c = ipChecksum(pseudo.data(), pseudo.size());
  // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero goes out as
  // ffff, which is equal in ones' complement.
  if (c == 0) c = 0xffff;
  u[6] = std::uint8_t(c >> 8);
  u[7] = std::uint8_t(c);
  return ipv4(src, dst, 17, u);
}

}  // namespace yarvo::overlay::wgtest

namespace yarvo::overlay::wgtest {

// An ICMPv6 echo request, checksummed over the IPv6 pseudo-header.
inline std::vector<std::uint8_t> icmp6Echo(std::array<std::uint8_t, 16> src, std::array<std::uint8_t, 16> dst,
                                           std::uint16_t id, std::uint16_t seq, std::string_view payload) {
  std::vector<std::uint8_t> b(8 + payload.size());
  b[0] = 128;
  b[4] = std::uint8_t(id >> 8);
  b[5] = std::uint8_t(id);
  b[6] = std::uint8_t(seq >> 8);
  b[7] = std::uint8_t(seq);
  std::copy(payload.begin(), payload.end(), b.begin() + 8);
  std::vector<std::uint8_t> pseudo(src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  // The length is 32 bits wide here, followed by three zero bytes and next header 58.
  pseudo.insert(pseudo.end(), {0, 0, std::uint8_t(b.size() >> 8), std::uint8_t(b.size()), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), b.begin(), b.end());
  auto c = ipChecksum(pseudo.data(), pseudo.size());
  b[2] = std::uint8_t(c >> 8);
  b[3] = std::uint8_t(c);
  std::vector<std::uint8_t> p(40 + b.size());
  p[0] = 0x60;
  // Unlike the IPv4 total, this length excludes the IP header: a 4-byte payload gives 12.
  p[4] = std::uint8_t(b.size() >> 8);
  p[5] = std::uint8_t(b.size());
  p[6] = 58;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  std::copy(b.begin(), b.end(), p.begin() + 40);
  return p;
}

}  // namespace yarvo::overlay::wgtest
