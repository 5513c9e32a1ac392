// What lwIP is handed: packets from the tunnel into one of our stacks, which
// listens on the session port as a node does. The input is a flag byte and
// then packets, each a 2-byte big-endian length and its bytes. Flag bit 0
// fixes the IPv4 header checksum and the TCP or ICMP checksum of each packet,
// bit 1 puts the stack's own address in as the destination: without them
// almost every packet would stop at lwIP's first checks. This build's stack
// answers every connection with the initial sequence number 0x10000000, so
// an input can complete a handshake and reach the connected states.
#include <cstdint>
#include <cstring>
#include <vector>

#include "overlay/stack/stack.h"

using namespace yarvo;

namespace {

const auto kAddr4 = asio::ip::make_address_v4("100.64.0.1");
const auto kAddr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::1");

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<std::uint32_t>(p[n - 1] << 8);
  return s;
}

std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The checksum field's offset inside TCP (6), ICMP (1) and ICMPv6 (58).
int checksumAt(int proto) { return proto == 6 ? 16 : (proto == 1 || proto == 58) ? 2 : -1; }

void fixUp(std::vector<std::uint8_t>& p, bool fixSums, bool toUs) {
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    std::size_t hl = (p[0] & 15u) * 4u;
    if (hl < 20 || hl > p.size()) return;
    if (toUs) std::memcpy(&p[16], kAddr4.to_bytes().data(), 4);
    if (!fixSums) return;
    put16(&p[10], 0);
    put16(&p[10], fold(sum16(p.data(), hl)));
    int proto = p[9], at = checksumAt(proto);
    std::size_t len = p.size() - hl;
    if (at < 0 || len < static_cast<std::size_t>(at) + 2) return;
    put16(&p[hl + at], 0);
    std::uint32_t s = sum16(&p[hl], len);
    if (proto == 6) s = sum16(&p[12], 8, s) + 6 + static_cast<std::uint32_t>(len);
    put16(&p[hl + at], fold(s));
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    if (toUs) std::memcpy(&p[24], kAddr6.to_bytes().data(), 16);
    if (!fixSums) return;
    int proto = p[6], at = checksumAt(proto);
    std::size_t len = p.size() - 40;
    if (at < 0 || proto == 1 || len < static_cast<std::size_t>(at) + 2) return;
    put16(&p[40 + at], 0);
    std::uint32_t s = sum16(&p[40], len);
    s = sum16(&p[8], 32, s) + static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xffff) +
        static_cast<std::uint32_t>(proto);
    put16(&p[40 + at], fold(s));
  }
}

// A fresh stack for every input, so that an input's effects never depend on
// the inputs before it and every crash replays alone. Closing resets lwIP's
// copy, which the next stack takes again.
struct rig {
  stackPtr s;
  ListenerPtr l;
  rig() {
    stackConfig c;
    c.addr4 = kAddr4;
    c.addr6 = kAddr6;
    auto r = stack::start(c, [](std::span<const std::uint8_t>) {});
    if (!r.ok()) std::abort();
    s = r.value;
    auto lr = s->listen(7400);
    if (!lr.ok()) std::abort();
    l = lr.value;
  }
  ~rig() {
    l->close();
    s->close();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  rig r;
  bool fixSums = data[0] & 1, toUs = data[0] & 2;
  std::size_t at = 1;
  while (at + 2 <= size) {
    std::size_t n = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    n = std::min(n, size - at);
    std::vector<std::uint8_t> p(data + at, data + at + n);
    at += n;
    fixUp(p, fixSums, toUs);
    r.s->deliver(std::move(p));
  }
  r.s->settle();
  return 0;
}
