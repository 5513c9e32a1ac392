// The STUN responder's reader: any datagram, from an IPv4 and an IPv6
// source. An answer only ever goes to a Binding Request with the magic
// cookie, carries its transaction ID, and XORs back to the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/stun_responder.h"

using namespace yarvo::server;
namespace ip = boost::asio::ip;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

unsigned at16(const std::string& s, std::size_t i) {
  return (static_cast<unsigned char>(s[i]) << 8) | static_cast<unsigned char>(s[i + 1]);
}

void checkAnswer(std::string_view in, const ip::udp::endpoint& from) {
  auto a = stunAnswer(in, from);
  if (!a) return;
  check(in.size() >= 20 && in[0] == 0 && in[1] == 1);
  check(in.substr(4, 4) == std::string_view("\x21\x12\xa4\x42", 4));
  check(a->size() >= 20 && at16(*a, 0) == 0x0101 && at16(*a, 2) + 20u == a->size());
  check(a->substr(4, 16) == in.substr(4, 16));
  // The first attribute is XOR-MAPPED-ADDRESS of the source.
  check(at16(*a, 20) == 0x0020);
  unsigned port = at16(*a, 26) ^ 0x2112;
  check(port == from.port());
  std::string mask(in.substr(4, 16));
  std::string addr = a->substr(28, from.address().is_v4() ? 4 : 16);
  for (std::size_t i = 0; i < addr.size(); ++i) addr[i] ^= mask[i];
  if (from.address().is_v4()) {
    auto b = from.address().to_v4().to_bytes();
    check(addr == std::string(b.begin(), b.end()));
  } else {
    auto b = from.address().to_v6().to_bytes();
    check(addr == std::string(b.begin(), b.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkAnswer(in, {ip::make_address("203.0.113.9"), 3478});
  checkAnswer(in, {ip::make_address("2001:db8::7"), 41641});
  return 0;
}
