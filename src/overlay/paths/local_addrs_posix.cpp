#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "overlay/paths/local_addrs.h"

namespace yarvo::overlay {

namespace asio = boost::asio;

std::vector<asio::ip::address> localAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &s->sin_addr, 4);
      out.push_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      // A link-local address needs its interface, which an endpoint cannot say.
      if (!a.is_link_local() && !a.is_loopback()) out.push_back(a);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace yarvo::overlay
