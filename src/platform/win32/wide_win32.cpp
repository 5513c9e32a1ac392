/*
 * Converts between UTF-8 and UTF-16 one code point at a time, keeping no state between calls.
 * System error messages arrive as UTF-16 and leave through the same narrowing.
 */
#include <windows.h>

#include "log/utf8.h"
#include "platform/win32/wide_win32.h"

namespace yarvo::win {

std::wstring wide(std::string_view s) {
  // Decoded here rather than by MultiByteToWideChar, which drops or keeps
  // bad bytes depending on its flags, never the U+FFFD used everywhere else.
  std::wstring w;
  w.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    utf8Char u = utf8At(s, i);
    i += u.len;
    char32_t c = u.ok ? u.c : 0xFFFD;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
      // give 0xDE00.
      c -= 0x10000;
      w.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      w.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      w.push_back(static_cast<wchar_t>(c));
    }
  }
  return w;
}

std::string narrow(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t u = static_cast<char16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      char32_t lo = static_cast<char16_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        utf8Put(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // An unpaired high surrogate uses up only itself, so the unit after it is still decoded on its
    // own.
    utf8Put(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::string errorText(unsigned long code) {
  wchar_t buf[512] = {};
  // No arguments are passed, so inserts such as %1 must stay unexpanded.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  // Also reached when trimming leaves nothing.
  if (n == 0) return "error " + std::to_string(code);
  return narrow(std::wstring_view(buf, n));
}

}  // namespace yarvo::win
