#pragma once
// The system's network adapters and their unicast addresses, as
// GetAdaptersAddresses gives them (no anycast, multicast or DNS server
// lists). Windows-only header: included by *_win32.cpp files.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace yarvo::win {

class Adapters {
 public:
  Adapters();
  // The first adapter of the list; null when it could not be read.
  const IP_ADAPTER_ADDRESSES* first() const;

 private:
  std::vector<unsigned char> buf_;
};

}  // namespace yarvo::win
