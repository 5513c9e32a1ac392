// Handing things to the Windows desktop: the UI in Edge's app mode through
// the command interpreter, links and folders through the shell, and the
// "Run" value that starts us at logon.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "platform/win32/wide_win32.h"

namespace yarvo {

namespace {

Error sysError(const char* what, DWORD code) { return Error::of(std::string(what) + ": error " + std::to_string(code)); }

// The command interpreter by its full path: %ComSpec% when it names an
// existing file, else cmd.exe in the system folder. A bare "cmd" would be
// looked for beside our executable and in the current folder first.
std::wstring comSpec() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(L"ComSpec", buf, static_cast<DWORD>(std::size(buf)));
  if (n > 0 && n < std::size(buf)) {
    DWORD attr = GetFileAttributesW(buf);
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) return buf;
  }
  n = GetSystemDirectoryW(buf, static_cast<UINT>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(buf, n) + L"\\cmd.exe";
}

// The interpreter reads its own line: anything it treats as syntax would
// turn part of the address into another command.
bool safeForCmd(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("^&|<>()\"%!,;").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return !s.empty();
}

std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  // The rules of CommandLineToArgvW: backslashes double only before a quote.
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') q.append(slashes * 2 + 1, L'\\');
    else q.append(slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  q.append(slashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

std::wstring exePathW() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(buf.size() * 2);
  }
}

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"Yarvo";

// What the "Run" value must hold: the quoted executable path and "-tray".
std::wstring autostartCmd() { return L"\"" + exePathW() + L"\" -tray"; }

}  // namespace

std::vector<std::string> browserCommand(const std::string& url, const std::string&) {
  // Edge keeps its own profile: a folder path would have to pass the
  // interpreter's parsing, which a user name with "&" in it would break.
  return {win::narrow(comSpec()), "/c", "start", "msedge", "--app=" + url};
}

bool hasDesktop() { return true; }

Error openBrowserApp(const std::string& url, const std::string& profileDir) {
  if (!safeForCmd(url)) return Error::of("the address cannot be handed to cmd");
  auto cmd = browserCommand(url, profileDir);
  std::wstring line;
  for (auto& a : cmd) {
    if (!line.empty()) line.push_back(L' ');
    line += quoteArg(win::wide(a));
  }
  std::wstring app = win::wide(cmd[0]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No window for the interpreter, and none of our handles for it or Edge.
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi))
    return sysError("start cmd", GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Error::none();
}

Error openLink(const std::string& url) {
  // Only web links: the shell would run a file or a program just as gladly.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return Error::of("not a web link");
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return Error::of("the link could not be opened: error " + std::to_string(r));
  return Error::none();
}

const char* platformName() { return "windows"; }

Error openFolder(const std::string& path) {
  std::wstring w = win::wide(path);
  // "open" on a file would run it; only a folder goes to Explorer.
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) return Error::of("not a folder");
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"explore", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return Error::of("the folder could not be opened: error " + std::to_string(r));
  return Error::none();
}

bool autostartOn() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool on = false;
  if (RegQueryValueExW(key, kRunValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
      size > 0) {
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(v.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, kRunValue, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &got) == ERROR_SUCCESS) {
      v.resize(got / sizeof(wchar_t));
      while (!v.empty() && v.back() == L'\0') v.pop_back();
      // Paths differ in letter case only when they name the same file.
      on = CompareStringOrdinal(v.c_str(), -1, autostartCmd().c_str(), -1, TRUE) == CSTR_EQUAL;
    }
  }
  RegCloseKey(key);
  return on;
}

Error setAutostart(bool on) {
  HKEY key = nullptr;
  // The key exists on every Windows; it is created only for a fresh profile.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return sysError("the Run key cannot be opened", static_cast<DWORD>(rc));
  if (on) {
    std::wstring data = autostartCmd();
    rc = RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key, kRunValue);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return sysError(on ? "the Run value cannot be written" : "the Run value cannot be removed",
                                           static_cast<DWORD>(rc));
  return Error::none();
}

}  // namespace yarvo
