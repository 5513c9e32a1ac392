#include <windows.h>

#include "log/utf16.h"
#include "platform/win32/wide_win32.h"

namespace yarvo::win {

namespace {
// wchar_t is UTF-16 on Windows; the conversions themselves are the portable
// ones rather than MultiByteToWideChar, which drops or keeps bad bytes
// depending on its flags.
std::wstring units(const std::u16string& u) { return std::wstring(u.begin(), u.end()); }
std::u16string units(std::wstring_view w) { return std::u16string(w.begin(), w.end()); }
}  // namespace

std::wstring wide(std::string_view s) { return units(utf16Text(s)); }

std::string narrow(std::wstring_view w) { return utf8Text(units(w)); }

std::optional<std::wstring> wideName(std::string_view s) {
  auto u = utf16Name(s);
  if (!u) return std::nullopt;
  return units(*u);
}

std::optional<std::string> narrowName(std::wstring_view w) { return utf8Name(units(w)); }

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
