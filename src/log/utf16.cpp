#include "log/utf16.h"

#include "log/utf8.h"

namespace yarvo {

namespace {

// Both directions in one walk each; strict stops at the first bad unit.
bool toUTF16(std::string_view s, bool strict, std::u16string& w) {
  w.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    utf8Char u = utf8At(s, i);
    i += u.len;
    if (!u.ok && strict) return false;
    char32_t c = u.ok ? u.c : 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      w.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      w.push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

bool toUTF8(std::u16string_view w, bool strict, std::string& out) {
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t u = w[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      char32_t lo = w[i + 1];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        utf8Put(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    bool lone = u >= 0xD800 && u <= 0xDFFF;
    if (lone && strict) return false;
    utf8Put(out, lone ? 0xFFFD : u);
  }
  return true;
}

}  // namespace

std::optional<std::u16string> utf16Name(std::string_view s) {
  std::u16string w;
  if (!toUTF16(s, true, w)) return std::nullopt;
  return w;
}

std::u16string utf16Text(std::string_view s) {
  std::u16string w;
  toUTF16(s, false, w);
  return w;
}

std::optional<std::string> utf8Name(std::u16string_view w) {
  std::string out;
  if (!toUTF8(w, true, out)) return std::nullopt;
  return out;
}

std::string utf8Text(std::u16string_view w) {
  std::string out;
  toUTF8(w, false, out);
  return out;
}

}  // namespace yarvo
