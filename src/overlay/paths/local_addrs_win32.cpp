#include <cstring>

#include "overlay/paths/local_addrs.h"
#include "platform/win32/adapters_win32.h"

namespace yarvo::overlay {

namespace asio = boost::asio;

std::vector<asio::ip::address> localAddresses() {
  std::vector<asio::ip::address> out;
  win::Adapters list;
  for (auto* ad = list.first(); ad; ad = ad->Next) {
    if (ad->OperStatus != IfOperStatusUp) continue;
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        out.push_back(asio::ip::address_v4(b));
      } else if (sa->sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        asio::ip::address_v6 a(b);
        if (!a.is_link_local() && !a.is_loopback()) out.push_back(a);
      }
    }
  }
  return out;
}

}  // namespace yarvo::overlay
