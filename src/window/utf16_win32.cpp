#include "window/utf16_win32.h"

#include <algorithm>

namespace yarvo {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void utf16Into(wchar_t* field, std::size_t n, std::string_view text) {
  if (n == 0) return;
  std::string clean(text);
  clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
  std::wstring w = widen(clean);
  std::size_t units = std::min(w.size(), n - 1);
  std::copy_n(w.data(), units, field);
  field[units] = L'\0';
}

}  // namespace yarvo
