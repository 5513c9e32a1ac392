#include <shlobj.h>
#include <windows.h>

#include <string>

#include "files/disk.h"
#include "files/transfers.h"
#include "log/utf16.h"

namespace yarvo {

namespace {
// The profile folder as a name: one with an unpaired surrogate is refused
// (log/utf16.h), as if the system had given none.
std::string utf8(const wchar_t* w) {
  std::wstring_view v(w);
  return utf8Name(std::u16string(v.begin(), v.end())).value_or(std::string());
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
