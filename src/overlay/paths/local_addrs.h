#pragma once
// The addresses of this machine's interfaces that a peer might reach: up,
// and for IPv6 neither link-local nor loopback (an endpoint cannot name the
// interface a link-local address needs). Blocking; call through offload().
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace yarvo::overlay {

std::vector<boost::asio::ip::address> localAddresses();

}  // namespace yarvo::overlay
