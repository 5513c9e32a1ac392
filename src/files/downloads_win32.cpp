#include <shlobj.h>
#include <windows.h>

#include <string>

#include "files/disk.h"
#include "files/transfers.h"

namespace yarvo {

namespace {
std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

std::string downloadsDir() {
  std::string profile;
  PWSTR p = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p) == S_OK) profile = utf8(p);
  ::CoTaskMemFree(p);
  if (profile.empty()) {
    if (const wchar_t* e = ::_wgetenv(L"USERPROFILE")) profile = utf8(e);
  }
  std::string dir = profile + "\\Downloads\\Yarvo";
  disk::makeDirs(dir);
  return dir;
}

}  // namespace yarvo
