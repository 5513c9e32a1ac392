#include "overlay/paths/stun_probe.h"

#include "stun/stun.h"

namespace yarvo::overlay {

std::vector<std::uint8_t> stunRequest(const TxId& txid) { return stun::bindingRequest(txid); }

bool isStunResponse(Bytes d) { return stun::hasHeader(d, stun::kBindingSuccess); }

std::optional<TxId> stunTxId(Bytes d) { return stun::txId(d, stun::kBindingSuccess); }

std::optional<Endpoint> parseStunResponse(Bytes d, const TxId& txid) {
  auto m = stun::decode(d);
  if (!m || m->type != stun::kBindingSuccess || m->txid != txid) return std::nullopt;
  return m->xorMapped ? m->xorMapped : m->mapped;
}

}  // namespace yarvo::overlay
