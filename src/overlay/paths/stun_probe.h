#pragma once
// The node's STUN probe: one Binding request to a server, to learn where it
// sees our UDP socket from. The bytes are stun/stun.h's; what is ours is
// which answers count: a success response to the request we sent.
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
