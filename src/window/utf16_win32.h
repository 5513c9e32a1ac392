#pragma once
// Text into the fixed UTF-16 fields of the shell's records. Built only for
// Windows, by the window module's *_win32.cpp files; the conversions
// themselves are the platform's (win::wide, win::narrow).
#include <cstddef>
#include <string_view>

#include "platform/win32/wide_win32.h"

namespace yarvo {

// Copies text into a fixed field of n units as a terminated UTF-16 string:
// NUL characters are dropped (they would end it early), and a text too long
// keeps its first n - 1 units. A surrogate pair may be cut in two.
void utf16Into(wchar_t* field, std::size_t n, std::string_view text);

template <std::size_t N>
void utf16Into(wchar_t (&field)[N], std::string_view text) {
  utf16Into(field, N, text);
}

}  // namespace yarvo
