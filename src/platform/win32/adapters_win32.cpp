#include "platform/win32/adapters_win32.h"

namespace yarvo::win {

Adapters::Adapters() {
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few tries cover that.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf_.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf_.data()), &size);
  }
  if (rc != NO_ERROR) buf_.clear();
}

const IP_ADAPTER_ADDRESSES* Adapters::first() const {
  return buf_.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf_.data());
}

}  // namespace yarvo::win
