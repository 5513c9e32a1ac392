// yarvo.exe's help in the console it was started from. A GUI program that
// cmd starts gets no standard handles; this test starts it the same way
// from a console of its own and reads what reached that console's screen.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring yarvoExe() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self);
  for (int up = 0; up < 3; ++up) p.resize(p.find_last_of(L"\\/"));  // build/tests/win/win_test.exe -> build
  return p + L"\\yarvo.exe";
}

// The first lines of this process's console screen.
std::string consoleText() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::string text;
  if (out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &info)) {
    std::wstring line(info.dwSize.X, L' ');
    for (SHORT y = 0; y < std::min<SHORT>(info.dwSize.Y, 60); ++y) {
      DWORD got = 0;
      ReadConsoleOutputCharacterW(out, line.data(), info.dwSize.X, COORD{0, y}, &got);
      std::string row;
      for (DWORD i = 0; i < got; ++i) row += line[i] < 128 ? static_cast<char>(line[i]) : '?';
      row.erase(row.find_last_not_of(" \0") + 1);
      if (!row.empty()) text += row + '\n';
    }
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  return text;
}

DWORD runWithoutHandles(const std::wstring& args) {
  std::wstring cmd = L"\"" + yarvoExe() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // all three null, as a GUI program's from cmd
  PROCESS_INFORMATION pi{};
  // Detached: Windows gives a GUI program no console; Wine would share ours.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return 999;
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD rc = 999;
  GetExitCodeProcess(pi.hProcess, &rc);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return rc;
}

TEST(Win32Console, HelpAndOptionErrorsReachTheStartersConsole) {
  ASSERT_NE(GetFileAttributesW(yarvoExe().c_str()), INVALID_FILE_ATTRIBUTES) << "yarvo.exe is built beside the tests";
  // A console of our own; gtest's output stays on the handles it has.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  EXPECT_EQ(runWithoutHandles(L"-help"), 0u);
  std::string help = consoleText();
  EXPECT_NE(help.find("Usage of yarvo:"), std::string::npos) << help;
  EXPECT_NE(help.find("-data string"), std::string::npos) << help;

  EXPECT_EQ(runWithoutHandles(L"-nosuch"), 2u);
  std::string bad = consoleText();
  EXPECT_NE(bad.find("flag provided but not defined: -nosuch"), std::string::npos) << bad;
  FreeConsole();
}

}  // namespace
