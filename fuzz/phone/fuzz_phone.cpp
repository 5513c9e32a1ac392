// What a phone (or, through the relay, anyone) hands phone mode before it
// is logged in: the login body and the remote address text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "phone/phone.h"

using namespace yarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto b = parseLogin(in);
  if (b.pin.size() > size || b.pass.size() > size) __builtin_trap();
  auto ip = reqIP(in);
  if (ip.size() > size) __builtin_trap();
  (void)phoneQRText(in, b.pin);
  return 0;
}
