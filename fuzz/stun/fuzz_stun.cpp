// STUN's reader on any datagram. What it accepts must be what it claims to
// have checked (cookie, length, attributes inside), and what it reads must
// survive being written again: a success response for the address read,
// from an IPv4 and an IPv6 source too, decodes to that address in both forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stun/stun.h"

using namespace yarvo::stun;
namespace ip = boost::asio::ip;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// How an answer names an address: IPv4-mapped IPv6 as the IPv4 it is.
Endpoint plain(const Endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return {ip::make_address_v4(ip::v4_mapped, a.to_v6()), e.port()};
  return e;
}

void roundTrip(const TxId& txid, const Endpoint& seen) {
  auto a = bindingSuccess(txid, seen);
  auto m = decode(a);
  check(m && m->type == kBindingSuccess && m->txid == txid && m->length == a.size());
  check(m->xorMapped && *m->xorMapped == plain(seen) && !m->mapped && a.size() <= kMaxAnswerLen);
  check(txId(a, kBindingSuccess) == txid && !hasHeader(a, kBindingRequest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  auto m = decode(in);
  if (!m) return 0;
  check(size >= kHeaderLen && m->length >= kHeaderLen && m->length <= size && m->length % 4 == 0);
  check(in[4] == 0x21 && in[5] == 0x12 && in[6] == 0xA4 && in[7] == 0x42);
  check(hasHeader(in, m->type) && txId(in, m->type) == m->txid);
  auto req = bindingRequest(m->txid);
  auto r = decode(req);
  check(r && r->type == kBindingRequest && r->txid == m->txid && r->length == req.size() && !r->mapped &&
        req.size() == kMaxAnswerLen);
  if (m->xorMapped) roundTrip(m->txid, *m->xorMapped);
  if (m->mapped) roundTrip(m->txid, *m->mapped);
  roundTrip(m->txid, {ip::make_address("203.0.113.9"), 3478});
  roundTrip(m->txid, {ip::make_address("2001:db8::7"), 41641});
  return 0;
}
