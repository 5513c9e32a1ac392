#include "app/pcname.h"

#include <utility>
#include <vector>

#include "log/utf8.h"

namespace yarvo {

namespace {

bool blank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
}

// Shown as they are, these hide or move what follows them: a name could
// pass for another one on the accept prompt.
bool refused(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x061c || c == 0x200e || c == 0x200f;
}

}  // namespace

Result<std::string> checkPCName(std::string_view typed) {
  std::vector<std::pair<std::size_t, utf8Char>> chars;
  for (std::size_t i = 0; i < typed.size();) {
    auto ch = utf8At(typed, i);
    if (!ch.ok) return {{}, Error::of("That name is not valid text. Type it again.")};
    chars.push_back({i, ch});
    i += ch.len;
  }
  std::size_t first = 0, last = chars.size();
  while (first < last && blank(chars[first].second.c)) ++first;
  while (last > first && blank(chars[last - 1].second.c)) --last;
  if (first == last) return {{}, Error::of("Type a name for this PC.")};
  for (std::size_t i = first; i < last; ++i)
    if (refused(chars[i].second.c))
      return {{}, Error::of("A name cannot hold line breaks, tabs or other control characters.")};
  if (last - first > kMaxPCName) return {{}, Error::of("That name is too long: use at most 60 characters.")};
  std::size_t from = chars[first].first, to = chars[last - 1].first + chars[last - 1].second.len;
  return {std::string(typed.substr(from, to - from)), Error::none()};
}

}  // namespace yarvo
