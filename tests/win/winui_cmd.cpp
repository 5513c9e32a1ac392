// A stand-in for the command interpreter: the Wine tests point ComSpec at
// it and read back, one line per start, the command line it was given.
#include <windows.h>

#include <cwchar>

int wmain() {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"YARVO_TEST_CMDLOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  const wchar_t* line = GetCommandLineW();
  int len = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  if (len > 1) {
    char* buf = new char[static_cast<size_t>(len) + 1];
    WideCharToMultiByte(CP_UTF8, 0, line, -1, buf, len, nullptr, nullptr);
    buf[len - 1] = '\n';
    DWORD put = 0;
    WriteFile(f, buf, static_cast<DWORD>(len), &put, nullptr);
    delete[] buf;
  }
  CloseHandle(f);
  return 0;
}
