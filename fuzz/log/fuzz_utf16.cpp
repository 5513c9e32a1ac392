// Any bytes as UTF-8 and any units as UTF-16: a name comes back unchanged
// or is refused, text is always well-formed, and the two agree on what is
// good input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/utf16.h"
#include "log/utf8.h"

using namespace yarvo;

namespace {

bool wellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = utf8At(s, i);
    if (!c.ok) return false;
    i += c.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  auto name = utf16Name(s);
  auto text = utf16Text(s);
  if (name.has_value() != wellFormed(s)) __builtin_trap();
  if (name && (*name != text || utf8Name(*name) != s)) __builtin_trap();
  auto back = utf8Text(text);
  if (!wellFormed(back) || utf8Name(text) != back) __builtin_trap();

  std::u16string w(size / 2, u'\0');
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  auto n8 = utf8Name(w);
  auto t8 = utf8Text(w);
  if (!wellFormed(t8)) __builtin_trap();
  if (n8 && (*n8 != t8 || utf16Name(*n8) != w)) __builtin_trap();
  return 0;
}
