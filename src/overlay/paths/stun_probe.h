#pragma once
// STUN binding requests (RFC 5389), the one exchange the node needs: where
// does the server see our UDP socket from.
#include <optional>
#include <vector>

#include "overlay/paths/disco.h"

namespace yarvo::overlay {

std::vector<std::uint8_t> stunRequest(const TxId& txid);
// A binding success response (type 0x0101 with the magic cookie); cheap, to
// tell these apart on the shared socket.
bool isStunResponse(Bytes datagram);
// The address of XOR-MAPPED-ADDRESS (or, without one, MAPPED-ADDRESS) of a
// success response to txid; nullopt for anything else or anything cut short.
std::optional<Endpoint> parseStunResponse(Bytes datagram, const TxId& txid);
// The transaction id of a response, so the asker can find its request.
std::optional<TxId> stunTxId(Bytes datagram);

}  // namespace yarvo::overlay
