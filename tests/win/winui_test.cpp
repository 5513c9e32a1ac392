// The Windows shell pieces run under Wine, one case per run: tests/win/winui.sh
// starts each with the prefix and display it made, and checks what the
// system says afterwards (the registry through `wine reg`, the stand-in
// command interpreter's record, the tray through the shell's own answers).
// Prints "ok" and ends with 0, or says what went wrong and ends with 1.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.h"
#include "platform/secrets.h"
#include "platform/shell.h"
#include "window/instance.h"
#include "window/rules.h"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "window/tray_win32.h"
#include "window/utf16_win32.h"
#include "window/window.h"

using namespace yarvo;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

int done() {
  if (failures == 0) std::printf("ok\n");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

int utf16Cases() {
  struct tc {
    std::string in;
    std::size_t field;
    std::wstring want;
  };
  std::string longText(300, 'x');
  const tc cases[] = {
      {"Yarvo - ID 123 456 789", 128, L"Yarvo - ID 123 456 789"},
      {std::string("a\0b\0c", 5), 8, L"abc"},            // NULs dropped, not an end
      {longText, 128, std::wstring(127, L'x')},          // tooltip: 127 and the terminator
      {longText, 64, std::wstring(63, L'x')},            // balloon title
      {longText, 256, std::wstring(255, L'x')},          // balloon text
      {"\xc3\xa9t\xc3\xa9", 4, L"\u00e9t\u00e9"},        // UTF-8 becomes UTF-16 units
      {"abcd", 4, L"abc"},
      {"", 4, L""},
  };
  for (const auto& c : cases) {
    std::vector<wchar_t> field(c.field, L'#');
    utf16Into(field.data(), field.size(), c.in);
    std::wstring got(field.data());
    check(got == c.want, "utf16Into of " + c.in.substr(0, 20) + " into " + std::to_string(c.field) + " units gave " +
                             win::narrow(got).substr(0, 40));
  }
  return done();
}

int dpapiCases() {
  auto store = newSecretStore("");
  std::string token(64, 'k');
  token[3] = '\0';  // bytes, not text
  auto sealed = store->protect(token);
  check(sealed.err.ok(), "protect: " + sealed.err.message());
  check(sealed.value.size() > token.size() && sealed.value.find("kkkkkkkk") == std::string::npos,
        "the sealed bytes hide the token");
  auto opened = store->unprotect(sealed.value);
  check(opened.err.ok() && opened.value == token, "unprotect gives the token back: " + opened.err.message());
  std::string bad = sealed.value;
  bad[bad.size() / 2] ^= 0x5a;
  check(!store->unprotect(bad).err.ok(), "altered sealed bytes do not open");
  check(store->protect("").err.message() == "empty", "empty input fails with \"empty\"");
  check(store->unprotect("").err.message() == "empty", "empty sealed input fails with \"empty\"");
  return done();
}

// "on", "off" or "check": writes or removes the Run value, then prints what
// autostartOn says; the script compares with `wine reg query`.
int autostartCase(const std::string& what) {
  if (what == "on" || what == "off") {
    auto err = setAutostart(what == "on");
    check(err.ok(), "setAutostart(" + what + "): " + err.message());
  }
  std::printf("autostart %s\n", autostartOn() ? "on" : "off");
  return done();
}

// Asks for Edge with the stand-in interpreter the script put in ComSpec.
int edgeCase(const std::string& url) {
  auto err = openBrowserApp(url);
  std::printf("edge %s\n", err.ok() ? "started" : err.message().c_str());
  std::fflush(stdout);
  return 0;
}

LRESULT CALLBACK plainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

HWND plainWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = plainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"YarvoTrayTest";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(0, wc.lpszClassName, L"Yarvo tray test", WS_OVERLAPPEDWINDOW, 40, 40, 400, 200, nullptr,
                           nullptr, wc.hInstance, nullptr);
  ShowWindow(h, SW_SHOW);
  return h;
}

void pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG m;
  while (std::chrono::steady_clock::now() < end) {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
}

// Keys for the tray menu, posted once the menu's own loop runs (a timer
// fires inside it); the menu reads the thread's keyboard messages.
std::vector<WPARAM> pendingKeys;
HWND keyTarget = nullptr;

void CALLBACK sendMenuKeys(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  for (WPARAM k : pendingKeys) {
    PostMessageW(keyTarget, WM_KEYDOWN, k, 1);
    PostMessageW(keyTarget, WM_KEYUP, k, 1 | (3u << 30));
  }
}

void menuKeys(HWND h, std::vector<WPARAM> keys) {
  pendingKeys = std::move(keys);
  keyTarget = h;
  SetTimer(nullptr, 0, 300, sendMenuKeys);
}

// Whether the shell still knows icon 1 of h: a change to an icon it does
// not have is refused.
bool shellHasIcon(HWND h) {
  notifyIconData d{};
  d.cbSize = sizeof d;
  d.hWnd = h;
  d.uID = kTrayIconID;
  d.uFlags = NIF_TIP;
  utf16Into(d.szTip, "Yarvo - ID probe");
  return Shell_NotifyIconW(NIM_MODIFY, reinterpret_cast<NOTIFYICONDATAW*>(&d)) != FALSE;
}

// The tray on a plain window: added, balloons, close to the tray once with
// the balloon and then without, clicks, quit. holdMs > 0 keeps the icon
// and its balloon up that long for a screenshot.
int trayCase(int holdMs) {
  HICON stock = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  check(loadIcon(16) != nullptr && loadIcon(16) != stock && loadIcon(32) != stock, "loadIcon gives our own icon");
  HWND h = plainWindow();
  bool background = true;
  auto t = winTray::create(h, "123456789", [&background] { return background; });
  check(t->added(), "the shell took the icon (NIM_ADD)");
  check(shellHasIcon(h), "the shell knows the icon afterwards");
  check(FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr, "the shell's tray window is there");
  check(t->balloon("Yarvo: someone connected", "A viewer is watching this PC."), "the balloon call (NIM_MODIFY NIF_INFO)");
  if (holdMs > 0) {
    std::printf("holding\n");
    std::fflush(stdout);
    pump(holdMs);
  }

  SendMessageW(h, WM_CLOSE, 0, 0);
  check(IsWindow(h) && !IsWindowVisible(h), "close with background on hides the window");
  SendMessageW(h, kTrayMessage, kTrayIconID, WM_LBUTTONUP);
  check(IsWindowVisible(h), "a click on the icon shows it again");
  SendMessageW(h, WM_CLOSE, 0, 0);
  check(IsWindow(h) && !IsWindowVisible(h), "closing again hides it again");
  SendMessageW(h, kTrayMessage, kTrayIconID, WM_LBUTTONDBLCLK);
  check(IsWindowVisible(h), "a double click shows it");
  SendMessageW(h, kTrayMessage, kTrayIconID, WM_MOUSEMOVE);
  check(IsWindowVisible(h), "other tray messages change nothing");

  // The menu, driven by keys posted to the window's thread while it is up:
  // dismissed, then "Open Yarvo" on a hidden window, then "Quit Yarvo".
  ShowWindow(h, SW_HIDE);
  menuKeys(h, {VK_ESCAPE});
  SendMessageW(h, kTrayMessage, kTrayIconID, WM_RBUTTONUP);
  check(IsWindow(h) && !IsWindowVisible(h), "a dismissed menu does nothing");
  menuKeys(h, {VK_DOWN, VK_RETURN});
  SendMessageW(h, kTrayMessage, kTrayIconID, WM_RBUTTONUP);
  check(IsWindowVisible(h), "\"Open Yarvo\" shows the window");
  menuKeys(h, {VK_DOWN, VK_DOWN, VK_RETURN});
  SendMessageW(h, kTrayMessage, kTrayIconID, WM_RBUTTONUP);
  pump(300);
  check(!IsWindow(h), "\"Quit Yarvo\" closes the window through its own close path, background on");
  check(!t->added() && !shellHasIcon(h), "the icon is gone with the window");
  check(!t->balloon("late", "after the window"), "no balloon without an icon");
  t->notify("late", "dropped quietly");

  // Background off: a close ends it at once.
  HWND h2 = plainWindow();
  background = false;
  auto t2 = winTray::create(h2, "123456789", [&background] { return background; });
  SendMessageW(h2, WM_CLOSE, 0, 0);
  check(!IsWindow(h2), "close with background off closes the window");
  return done();
}

// Holds the lock for dir (printing "first") until stop file appears, and
// appends "raised" to the file named by raisedFile each time a later start
// asks; or, when another holds it, prints "second" and ends.
int instanceCase(const std::string& dir, const std::string& raisedFile, const std::string& stopFile) {
  auto lock = singleInstance(dir);
  if (!lock) {
    std::printf("second\n");
    std::fflush(stdout);
    return 0;
  }
  std::printf("first\n");
  std::fflush(stdout);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread th([&io] { io.run(); });
  lock->serve(io.get_executor(), [raisedFile] { std::ofstream(raisedFile, std::ios::app) << "raised\n"; });
  while (GetFileAttributesW(win::wide(stopFile).c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(50);
  guard.reset();
  io.stop();
  th.join();
  return 0;
}

// Without a browser control runWindow reports false at once and leaves
// nothing behind: no window, no tray, no raise; start-up then opens Edge.
int windowCase(const std::string& dir) {
  Config cfg;
  cfg.ID = "123456789";
  cfg.Background = true;
  App app(dir, cfg);
  windowOptions wo;
  wo.url = "http://127.0.0.1:5/#0123456789abcdef0123456789abcdef";
  bool ready = false;
  wo.onReady = [&ready](std::function<void()>) { ready = true; };
  check(!runWindow(app, wo), "runWindow without a browser control reports false");
  check(!ready, "no raise function was handed out");
  check(FindWindowW(nullptr, win::wide(kWindowTitle).c_str()) == nullptr, "no window is left");
  std::lock_guard lk(app.mu);
  check(app.tray == nullptr, "no tray");
  return done();
}

// A first start that has the mutex and a hidden window of the program's
// title but no pipe (an older build, or a pipe that could not be made):
// a later start must find the window by its title and show it. Prints
// "first", then "shown" once that happened, or "hidden" at the stop file.
int oldFirstCase(const std::string& dir, const std::string& stopFile) {
  HANDLE m = CreateMutexW(nullptr, FALSE, win::wide(instanceName(canonicalDataDir(dir))).c_str());
  if (!m || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  HWND h = plainWindow();
  SetWindowTextW(h, win::wide(kWindowTitle).c_str());
  ShowWindow(h, SW_HIDE);
  std::printf("first\n");
  std::fflush(stdout);
  while (!IsWindowVisible(h) && GetFileAttributesW(win::wide(stopFile).c_str()) == INVALID_FILE_ATTRIBUTES) pump(50);
  std::printf("%s\n", IsWindowVisible(h) ? "shown" : "hidden");
  std::fflush(stdout);
  return 0;
}

int nameCases() {
  // Letter case and a trailing separator name the same folder; another folder does not.
  std::string a = instanceName(canonicalDataDir("C:\\Users\\Ann\\AppData\\Roaming\\Yarvo"));
  check(a == instanceName(canonicalDataDir("c:\\users\\ANN\\appdata\\roaming\\yarvo\\")), "case and trailing \\");
  check(a == instanceName(canonicalDataDir("C:/Users/Ann/AppData/Roaming/Yarvo")), "forward slashes");
  check(a != instanceName(canonicalDataDir("C:\\Users\\Ann\\AppData\\Roaming\\Yarvo2")), "another folder");
  check(a.rfind("YarvoBrondix_", 0) == 0 && a.size() == 13 + 16, "name form: " + a);
  // The rule's own figures: 96 and 144 DPI on 1920 x 1080.
  auto s96 = windowSizeFor(96, 1920, 1080), s144 = windowSizeFor(144, 1920, 1080);
  check(s96.w == 1180 && s96.h == 860 && s144.w == 1770 && s144.h == 970, "window sizes");
  return done();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(win::narrow(argv[i]));
  if (a.empty()) {
    std::printf("usage: winui_test utf16|dpapi|names|autostart on|off|check|edge URL|tray [holdMs]|instance DIR RAISED STOP\n");
    return 2;
  }
  if (a[0] == "utf16") return utf16Cases();
  if (a[0] == "dpapi") return dpapiCases();
  if (a[0] == "names") return nameCases();
  if (a[0] == "window" && a.size() == 2) return windowCase(a[1]);
  if (a[0] == "autostart" && a.size() == 2) return autostartCase(a[1]);
  if (a[0] == "edge" && a.size() == 2) return edgeCase(a[1]);
  if (a[0] == "tray") return trayCase(a.size() > 1 ? std::stoi(a[1]) : 0);
  if (a[0] == "oldfirst" && a.size() == 3) return oldFirstCase(a[1], a[2]);
  if (a[0] == "instance" && a.size() == 4) return instanceCase(a[1], a[2], a[3]);
  std::printf("unknown case\n");
  return 2;
}
