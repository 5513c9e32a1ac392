#pragma once
// The group an address counts in for every per-address rule (login
// lock-outs, connection and request limits). One IPv4 address is one group;
// for IPv6 the group is the /64, because a single phone or PC on a LAN with
// IPv6 picks any of the 2^64 addresses of its prefix at will. Addresses of
// the overlay (100.64.0.0/10, and the overlay's unique-local /48 when the
// caller knows it) are one node each: WireGuard has already proven the key
// behind them, so there the node is the group.
//
// Text only and no system calls, so the program (both platforms) and
// yarvo-server share it.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo {

struct ipBytes {
  bool v6 = false;
  std::array<unsigned char, 16> b{};  // IPv4 in the first four bytes
};

// Dotted IPv4 or IPv6 text (with "::", an embedded IPv4 tail, an optional
// "[...]" and a "%zone", which is dropped). An IPv4-mapped IPv6 address
// comes back as IPv4. Nothing else is accepted.
std::optional<ipBytes> parseIP(std::string_view s);

// The address's group key: "1.2.3.4", "2001:db8:1:2::/64", or for an
// overlay address the address itself. overlay48 is the overlay's
// unique-local prefix as "fdxx:xxxx:xxxx" (empty: unknown). Text that is not
// an address is its own group.
std::string addressGroup(std::string_view ip, std::string_view overlay48 = {});

// The wider block several groups of one party tend to share: IPv4 /16,
// IPv6 /48 ("1.2.0.0/16", "2001:db8:1::/48"); overlay addresses are their
// own block as above.
std::string addressBlock(std::string_view ip, std::string_view overlay48 = {});

}  // namespace yarvo
