// The interface list behind the phone links, from GetAdaptersAddresses.
#include <vector>

#include "phone/phone.h"
#include "platform/win32/adapters_win32.h"

namespace yarvo {

namespace {
std::string utf8(const wchar_t* w) {
  if (!w) return {};
  // A length of -1 makes the count include the terminating zero: "Wi-Fi" gives n = 6 and a string
  // of 5, and the second call puts its zero on the string's own terminator. n is 0 on failure and
  // 1 for an empty name, and both give an empty result.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

std::vector<std::string> phoneURLs(int port) {
  win::Adapters list;
  std::vector<ifaceAddr> addrs;
  for (auto* ad = list.first(); ad; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      ifaceAddr a;
      // The friendly name is what a user (and the tunnel filter) recognises.
      a.name = utf8(ad->FriendlyName);
      a.up = ad->OperStatus == IfOperStatusUp;
      a.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (sa->sa_family == AF_INET) {
        a.hasV4 = true;
        a.v4 = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
      } else if (sa->sa_family != AF_INET6) {
        // Other families end here. An IPv6 address still joins the list, but with hasV4 false, so
        // phoneURLsOf drops it.
        continue;
      }
      addrs.push_back(std::move(a));
    }
  }
  return phoneURLsOf(addrs, port);
}

}  // namespace yarvo
