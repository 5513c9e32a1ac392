// The single-instance lock on Windows: a named mutex per data folder, held
// for the life of the process; a later start brings the first one's window
// forward by its title. Built only for Windows.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>

#include "app/app.h"
#include "window/instance.h"

namespace yarvo {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The mutex is the whole lock: the window is found by its title, so there
// is nothing to serve.
class mutexLock final : public instanceLock {
 public:
  void serve(Executor, std::function<void()>) override {}
};

}  // namespace

// Windows paths ignore letter case, so the folder's name is lower-cased.
std::string canonicalDataDir(const std::string& dataDir) {
  std::error_code ec;
  std::wstring w = std::filesystem::absolute(widen(dataDir), ec).lexically_normal().wstring();
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  std::transform(w.begin(), w.end(), w.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return narrow(w);
}

std::unique_ptr<instanceLock> singleInstance(const std::string& dataDir, const std::string&) {
  std::wstring name = widen(instanceName(canonicalDataDir(dataDir)));
  // Never closed: the mutex lives as long as the process.
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!h || GetLastError() != ERROR_ALREADY_EXISTS) return std::make_unique<mutexLock>();
  if (HWND w = FindWindowW(nullptr, widen(kWindowTitle).c_str())) {
    ShowWindow(w, SW_SHOW);
    ShowWindow(w, SW_RESTORE);
    SetForegroundWindow(w);
  }
  return nullptr;
}

}  // namespace yarvo
