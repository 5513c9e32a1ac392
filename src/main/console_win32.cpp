// yarvo.exe is a GUI program: started from cmd it has no standard handles,
// and its C runtime streams lead nowhere. The help and option errors then
// go straight to the console of whoever started it, through the console's
// own handle, since the runtime's streams cannot be pointed at it after
// start-up everywhere (Wine's refuse).
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "main/console.h"
#include "platform/win32/wide_win32.h"

namespace yarvo {

namespace {

// A standard handle the starter gave us (a file, a pipe) is used as it is:
// `yarvo.exe -help > help.txt` must still write the file.
bool usable(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// UTF-16 to the console, so that letters outside ASCII show whatever its
// code page.
void writeConsole(HANDLE con, const std::string& text) {
  std::wstring w = win::wide(text);
  std::size_t at = 0;
  while (at < w.size()) {
    DWORD n = 0, want = static_cast<DWORD>(std::min<std::size_t>(w.size() - at, 8192));
    if (!::WriteConsoleW(con, w.data() + at, want, &n, nullptr) || n == 0) return;
    at += n;
  }
}

// A standard handle that is a console itself, not a file or a pipe.
HANDLE consoleHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (!h || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR || !::GetConsoleMode(h, &mode))
    return nullptr;
  return h;
}

}  // namespace

void tellTerminal(const std::string& line) {
  HANDLE h = consoleHandle(STD_ERROR_HANDLE);
  if (!h) h = consoleHandle(STD_OUTPUT_HANDLE);
  if (h) {
    writeConsole(h, line + "\r\n");
    return;
  }
  // A handle the starter gave us that leads elsewhere (a file, a pipe) gets
  // nothing; without any, the starter's console if it has one.
  if (usable(STD_OUTPUT_HANDLE) || usable(STD_ERROR_HANDLE)) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  HANDLE con = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return;
  writeConsole(con, line + "\r\n");
  ::CloseHandle(con);
}

void printForStarter(const std::string& out, const std::string& err) {
  bool outOK = usable(STD_OUTPUT_HANDLE), errOK = usable(STD_ERROR_HANDLE);
  if (outOK) std::fputs(out.c_str(), stdout);
  if (errOK) std::fputs(err.c_str(), stderr);
  if (outOK && errOK) return;
  // Access denied: this process has a console already (Wine shares its
  // starter's). No parent console: started from Explorer, nobody to tell.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  HANDLE con = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return;
  if (!outOK) writeConsole(con, out);
  if (!errOK) writeConsole(con, err);
  ::CloseHandle(con);
}

}  // namespace yarvo
