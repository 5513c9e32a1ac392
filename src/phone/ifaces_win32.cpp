// The interface list behind the phone links, from GetAdaptersAddresses.
#include <vector>

#include "phone/phone.h"
#include "platform/win32/adapters_win32.h"
#include "platform/win32/wide_win32.h"

namespace yarvo {

std::vector<std::string> phoneURLs(int port) {
  win::Adapters list;
  std::vector<ifaceAddr> addrs;
  for (auto* ad = list.first(); ad; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      ifaceAddr a;
      // The friendly name is what a user (and the tunnel filter) recognises.
      // Text, not a name of a file: a bad unit becomes U+FFFD (log/utf16.h).
      a.name = ad->FriendlyName ? win::narrow(ad->FriendlyName) : std::string();
      a.up = ad->OperStatus == IfOperStatusUp;
      a.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (sa->sa_family == AF_INET) {
        a.hasV4 = true;
        a.v4 = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
      } else if (sa->sa_family != AF_INET6) {
        continue;
      }
      addrs.push_back(std::move(a));
    }
  }
  return phoneURLsOf(addrs, port);
}

}  // namespace yarvo
