/*
 * Decodes, trims and encodes UTF-8. utf8At does the decoding and hands back anything malformed as
 * a single byte of length 1; utf8Cut walks over its results, so damaged text still gets through
 * and a whole character is dropped rather than split at the limit.
 */
#include "log/utf8.h"

namespace yarvo {

utf8Char utf8At(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t c, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  if (i + len > s.size()) return {b0, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    c = (c << 6) | (b & 0x3F);
  }
  // The value is checked last, since well-placed lead and follow bits are not enough: C0 AF
  // decodes to 0x2F, below the two-byte minimum of 0x80, so C0 comes back as a stray byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {b0, 1, false};
  return {c, len, true};
}

std::string_view utf8Cut(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  while (end < s.size()) {
    auto ch = utf8At(s, end);
    // With max 2, "aé" is cut to "a": é takes two bytes, and 1 + 2 is over the limit.
    if (end + ch.len > max) break;
    end += ch.len;
  }
  return s.substr(0, end);
}

void utf8Put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace yarvo
