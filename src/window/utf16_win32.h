#pragma once
// UTF-8 inside the program, UTF-16 at the system's door. Built only for
// Windows, by the window module's *_win32.cpp files.
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace yarvo {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

// Copies text into a fixed field of n units as a terminated UTF-16 string:
// NUL characters are dropped (they would end it early), and a text too long
// keeps its first n - 1 units. A surrogate pair may be cut in two.
void utf16Into(wchar_t* field, std::size_t n, std::string_view text);

template <std::size_t N>
void utf16Into(wchar_t (&field)[N], std::string_view text) {
  utf16Into(field, N, text);
}

}  // namespace yarvo
