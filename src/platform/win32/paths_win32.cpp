#include <windows.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "platform/win32/wide_win32.h"

namespace yarvo {

using win::narrow;

namespace {
// Folders and files are names: one that is not well-formed either way is
// refused, never mended into another name (log/utf16.h).
std::string folderName(const wchar_t* w) { return win::narrowName(w).value_or(std::string()); }
Error badName(const std::string& what, const std::string& path) {
  return Error::of(what + " " + path + ": invalid UTF-8 in the name");
}
}  // namespace

std::string userConfigDir() {
  PWSTR p = nullptr;
  std::string dir;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &p) == S_OK) dir = folderName(p);
  ::CoTaskMemFree(p);
  if (dir.empty()) {
    if (const wchar_t* e = ::_wgetenv(L"APPDATA")) dir = folderName(e);
  }
  return dir;
}

std::string defaultDataDir() {
  auto base = userConfigDir();
  return base.empty() ? "Yarvo" : base + "\\Yarvo";
}

std::string defaultDataDirHelp() { return "%APPDATA%\\Yarvo"; }

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return Error::of("mkdir: empty path");
  // A new folder takes the ACL of its parent: under %APPDATA% that is the
  // user's alone, which is what the owner-only rule asks for.
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // Where making folders starts: after a drive ("C:") or after the server
  // and share of a UNC name (\\server\share), which cannot be made.
  std::size_t start = 1;
  if (dir.size() >= 2 && sep(dir[0]) && sep(dir[1])) {
    std::size_t seps = 0;
    for (start = 2; start < dir.size() && !(sep(dir[start]) && ++seps == 2); ++start) {
    }
  }
  for (std::size_t i = start; i <= dir.size(); ++i) {
    if (i != dir.size() && !sep(dir[i])) continue;
    std::string cur = dir.substr(0, i);
    if (cur.empty() || cur.back() == ':' || sep(cur.back())) continue;
    auto name = win::wideName(cur);
    if (!name) return badName("mkdir", cur);
    const std::wstring& w = *name;
    if (::CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD e = ::GetLastError();
    DWORD a = ::GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (e == ERROR_ALREADY_EXISTS) return Error::of("mkdir " + cur + ": not a directory");
    return Error::of("mkdir " + cur + ": " + win::errorText(e));
  }
  return Error::none();
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  auto tmpName = win::wideName(tmp);
  auto pathName = win::wideName(path);
  if (!tmpName || !pathName) return badName("write", path);
  const std::wstring& wtmp = *tmpName;
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::of("write " + path + ": " + win::errorText(::GetLastError()));
  std::size_t off = 0;
  bool ok = true;
  while (ok && off < data.size()) {
    DWORD n = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    ok = ::WriteFile(h, data.data() + off, want, &n, nullptr) && n > 0;
    off += n;
  }
  ok = ok && ::FlushFileBuffers(h);
  DWORD e = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (ok && !::MoveFileExW(wtmp.c_str(), pathName->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    e = ::GetLastError();
  }
  if (!ok) {
    ::DeleteFileW(wtmp.c_str());
    return Error::of("write " + path + ": " + win::errorText(e));
  }
  return Error::none();
}

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = static_cast<DWORD>(std::size(buf));
    if (!::GetComputerNameW(buf, &n)) return "";
  }
  return narrow(std::wstring_view(buf, n));
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return win::narrowName(std::wstring_view(buf.data(), n)).value_or(std::string());
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace yarvo
