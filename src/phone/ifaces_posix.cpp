// The interface list behind the phone links, from getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "phone/phone.h"

namespace yarvo {

std::vector<std::string> phoneURLs(int port) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<ifaceAddr> addrs;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Only addresses with a network mask; the kernel's link-layer entries have none.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    ifaceAddr a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.hasV4 = true;
      a.v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
        a.hasV4 = true;
        std::memcpy(&a.v4, s6->sin6_addr.s6_addr + 12, 4);
      }
    } else {
      continue;
    }
    addrs.push_back(std::move(a));
  }
  freeifaddrs(list);
  return phoneURLsOf(addrs, port);
}

}  // namespace yarvo
