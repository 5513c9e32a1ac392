/*
 * Cleans, converts, cuts and terminates text, in that order, for fixed wide-character fields.
 */
#include "window/utf16_win32.h"

#include <algorithm>

namespace yarvo {

void utf16Into(wchar_t* field, std::size_t n, std::string_view text) {
  // With n at 0, n - 1 below would wrap to a huge count.
  if (n == 0) return;
  std::string clean(text);
  clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
  std::wstring w = win::wide(clean);
  std::size_t units = std::min(w.size(), n - 1);
  std::copy_n(w.data(), units, field);
  field[units] = L'\0';
}

}  // namespace yarvo
