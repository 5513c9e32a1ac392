// The Windows backends under Wine: the GDI screen and the tile records of a
// change, SendInput into a real edit control, the clipboard with another
// process, and the data and Downloads folders with non-ASCII names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "capture/capturer.h"
#include "capture/records.h"
#include "files/disk.h"
#include "files/transfers.h"
#include "log/log.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/paths.h"
#include "platform/screen.h"
#include "platform/win32/screen_win32.h"
#include "platform/win32/wide_win32.h"

using namespace yarvo;

namespace {

// Lets the window manager and our own windows catch up.
void pump(int ms = 150) {
  // The loop runs for the full time even when the queue is empty, because painting and input may
  // still arrive from other processes. Messages are dispatched on the calling thread, so this also
  // drives the windows a test created itself; with a bare Sleep they would not react.
  auto until = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (GetTickCount64() < until) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
}

// The fill colour is read from the window's user data on each paint, so changing it takes a stored
// value and an invalidation, with no new window or class. BeginPaint also validates the dirty
// region; without it the system would keep sending WM_PAINT.
LRESULT CALLBACK paintProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HBRUSH b = CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrW(h, GWLP_USERDATA)));
    RECT r;
    GetClientRect(h, &r);
    FillRect(dc, &r, b);
    DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcW(h, msg, w, l);
}

// A borderless window on top, filled with one colour.
struct paintedWindow {
  HWND h = nullptr;
  // The window is created hidden, gets its colour and is shown after that, so its first visible
  // paint already has the right colour.
  paintedWindow(int x, int y, int w, int ht, COLORREF c) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paintProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"YarvoPaintTest";
    RegisterClassW(&wc);  // a second registration fails harmlessly
    // WS_POPUP without a border makes the client area equal to the window rectangle, so the tests
    // can use x, y, w and ht directly as screen coordinates of painted pixels. Topmost keeps
    // ordinary windows from covering them.
    h = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"paint", WS_POPUP, x, y, w, ht, nullptr,
                        nullptr, wc.hInstance, nullptr);
    colour(c);
    ShowWindow(h, SW_SHOW);
    UpdateWindow(h);
    pump(300);
  }
  ~paintedWindow() { DestroyWindow(h); }
  // The value must be stored before the paint is forced. UpdateWindow sends WM_PAINT straight to
  // paintProc, and the pump then leaves time for the result to reach the screen that the tests
  // capture.
  void colour(COLORREF c) {
    SetWindowLongPtrW(h, GWLP_USERDATA, static_cast<LONG_PTR>(c));
    InvalidateRect(h, nullptr, TRUE);
    UpdateWindow(h);
    pump(300);
  }
};

// Pixels lie in memory as blue, green, red and an unused byte; the result is 0xRRGGBB. A COLORREF
// has the opposite order, so expected values are written out: RGB(200, 30, 60) is C8, 1E, 3C and
// compares as 0xC81E3C.
std::uint32_t bgrxAt(const CapturedImage& img, int x, int y) {
  const std::uint8_t* p = img.pixel(x, y);
  return (p[2] << 16) | (p[1] << 8) | p[0];
}

TEST(Win32Screen, CopiesAWindowPaintedInAKnownColour) {
  paintedWindow win(100, 80, 240, 160, RGB(200, 30, 60));
  auto screen = newScreen();
  ASSERT_GE(screen->displayCount(), 1);
  Rect d = screen->displayBounds(0);
  EXPECT_FALSE(d.empty());
  EXPECT_TRUE(screen->displayBounds(screen->displayCount()).empty());

  CapturedImage img;
  ASSERT_TRUE(screen->capture({100, 80, 340, 240}, img).ok());
  EXPECT_EQ(img.width, 240);
  EXPECT_EQ(img.height, 160);
  EXPECT_EQ(img.format, PixelFormat::bgrx);
  EXPECT_EQ(bgrxAt(img, 0, 0), 0xC81E3Cu);
  EXPECT_EQ(bgrxAt(img, 239, 159), 0xC81E3Cu);

  // The same storage serves the next capture of that size; a different size
  // gets a bitmap of its own.
  const std::uint8_t* first = img.data;
  ASSERT_TRUE(screen->capture({110, 90, 350, 250}, img).ok());
  EXPECT_EQ(img.data, first);
  ASSERT_TRUE(screen->capture({0, 0, 50, 50}, img).ok());
  EXPECT_EQ(img.width, 50);

  for (Rect bad : {Rect{10, 10, 10, 40}, Rect{d.maxX - 5, 0, d.maxX + 5, 10}, Rect{-20000, -20000, -19990, -19990}}) {
    EXPECT_FALSE(screen->capture(bad, img).ok()) << bad.minX << "," << bad.minY;
    EXPECT_EQ(img.data, nullptr);
  }
}

// Duplication does not exist under Wine: there the screen must be GDI's and
// still work; on a real PC the duplication path copies the same window.
TEST(Win32Screen, DesktopDuplicationOrItsGdiFallback) {
  paintedWindow win(120, 100, 200, 120, RGB(10, 200, 90));
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  auto dup = newDuplicationScreen();
  if (wine) EXPECT_EQ(dup, nullptr);
  if (!dup) dup = newScreen();
  CapturedImage img;
  for (int i = 0; i < 2; ++i) {  // the second capture of an unchanged desktop reuses the last frame
    ASSERT_TRUE(dup->capture({120, 100, 320, 220}, img).ok());
    EXPECT_EQ(bgrxAt(img, 5, 5), 0x0AC85Au);
    EXPECT_EQ(bgrxAt(img, 199, 119), 0x0AC85Au);
  }
  if (wine) GTEST_SKIP() << "desktop duplication needs a real Windows PC; the GDI fallback ran";
}

TEST(Win32Screen, AChangeGivesTileRecordsOfTheChangedPlaceOnly) {
  paintedWindow win(64, 64, 128, 128, RGB(255, 255, 255));
  auto screen = newScreen();
  capturer cap(*screen, 0, 12345);
  cap.reset();
  auto all = cap.grab(true);
  ASSERT_TRUE(all.ok()) << all.err.message();
  // A full grab covers the display (records may merge tiles).
  long area = 0;
  for (const auto& rec : all.value) {
    auto [x, y, w, h] = test::recordHeader(std::vector<std::uint8_t>(rec.begin(), rec.end()));
    area += static_cast<long>(w) * h;
  }
  EXPECT_EQ(area, static_cast<long>(cap.bounds().width()) * cap.bounds().height());
  auto none = cap.grab(false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());

  win.colour(RGB(0, 160, 0));
  auto changed = cap.grab(false);
  ASSERT_TRUE(changed.ok()) << changed.err.message();
  ASSERT_FALSE(changed.value.empty());
  bool sawGreen = false;
  for (const auto& rec : changed.value) {
    std::vector<std::uint8_t> r(rec.begin(), rec.end());
    auto [x, y, w, h] = test::recordHeader(r);
    // Every record touches the window, nothing else changed.
    EXPECT_TRUE(x < 192 && x + w > 64 && y < 192 && y + h > 64) << x << "," << y << " " << w << "x" << h;
    auto dec = test::decodeRecord(r);
    ASSERT_TRUE(dec.ok);
    int cx = std::clamp(128 - x, 0, w - 1), cy = std::clamp(128 - y, 0, h - 1);
    if (x <= 128 && 128 < x + w && y <= 128 && 128 < y + h) sawGreen = test::colourDistance(dec.at(cx, cy), 0x00A000) < 24;
  }
  EXPECT_TRUE(sawGreen);
}

LRESULT CALLBACK editHostProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProcW(h, msg, w, l); }

TEST(Win32Input, MovesThePointerAndTypesIntoAnEditControl) {
  auto in = newInput();
  for (POINT want : {POINT{123, 77}, POINT{0, 0}, POINT{400, 300}}) {
    in->moveTo(want.x, want.y);
    POINT p{};
    GetCursorPos(&p);
    EXPECT_EQ(p.x, want.x);
    EXPECT_EQ(p.y, want.y);
  }

  WNDCLASSW wc{};
  wc.lpfnWndProc = editHostProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"YarvoEditHost";
  RegisterClassW(&wc);
  HWND top = CreateWindowExW(0, wc.lpszClassName, L"edit host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 400, 200,
                             nullptr, nullptr, wc.hInstance, nullptr);
  HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 300, 30, top,
                              nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(edit);
  SetForegroundWindow(top);
  SetFocus(edit);
  pump(300);
  // Clicking into it as a user would, then typing: Shift+Y, a, r, v, o,
  // Space, 7, and a left arrow with Backspace deleting the "v".
  RECT r;
  GetWindowRect(edit, &r);
  in->moveTo((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  in->button(MouseButton::left, true);
  in->button(MouseButton::left, false);
  pump(100);
  auto tap = [&](std::uint16_t vk, bool ext = false) {
    in->key(vk, in->scanCode(vk), ext, false);
    in->key(vk, in->scanCode(vk), ext, true);
    pump(30);
  };
  EXPECT_NE(in->scanCode('A'), 0);
  in->key(VK_LSHIFT, in->scanCode(VK_LSHIFT), false, false);
  tap('Y');
  in->key(VK_LSHIFT, in->scanCode(VK_LSHIFT), false, true);
  for (std::uint16_t vk : std::initializer_list<std::uint16_t>{'A', 'R', 'V', 'O', VK_SPACE, '7'}) tap(vk);
  tap(VK_LEFT, true);
  tap(VK_LEFT, true);
  tap(VK_LEFT, true);
  tap(VK_BACK);
  pump(300);
  wchar_t text[64] = {};
  GetWindowTextW(edit, text, 64);
  EXPECT_EQ(win::narrow(text), "Yaro 7");
  DestroyWindow(top);
}

// The other process of the clipboard cases: this program started again.
DWORD runSelf(const std::wstring& args) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The program's own path is quoted in case it has spaces; callers quote their arguments
  // themselves.
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  // 999 means no start and lies outside the codes clipHelper returns.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 999;
  // If the child is still running after 30 seconds, the exit code read below is STILL_ACTIVE
  // (259), which fails the callers' comparison with 0.
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD rc = 999;
  GetExitCodeProcess(pi.hProcess, &rc);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return rc;
}

std::string tempFile(const char* name) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  // GetTempPathW returns a path ending in a backslash, so the name is appended directly.
  return win::narrow(dir) + name;
}

std::string readUtf8File(const std::string& path) {
  FILE* f = _wfopen(win::wide(path).c_str(), L"rb");
  // A marker instead of an empty string lets a failed comparison tell a missing file from an empty
  // one.
  if (!f) return "<missing>";
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  fclose(f);
  return s;
}

TEST(Win32Clipboard, TextGoesBothWaysWithAnotherProgram) {
  auto cb = newClipboard();
  ASSERT_TRUE(cb.ok());
  auto& clip = *cb.value;
  // The text mixes two- and three-byte characters, one that needs a surrogate pair in UTF-16, and
  // an "e" with a separate combining accent. The comparison is by bytes, so composing that accent
  // on the way would fail.
  const std::string ours = "Grüße aus Yarvo ✓ 𝄞 e\u0301";
  std::uint32_t before = clip.seq();
  ASSERT_TRUE(clip.writeClip(ours));
  std::uint32_t after = clip.seq();
  EXPECT_NE(after, before);
  // The other program reads it with the plain Win32 calls.
  std::string out = tempFile("yarvo-clip-out.txt");
  ASSERT_EQ(runSelf(L"--clip-get \"" + win::wide(out) + L"\""), 0u);
  EXPECT_EQ(readUtf8File(out), ours);
  EXPECT_EQ(clip.seq(), after);  // reading is no change

  // And puts its own, which we read and notice.
  ASSERT_EQ(runSelf(L"--clip-put"), 0u);
  EXPECT_NE(clip.seq(), after);
  EXPECT_EQ(clip.readClip(), std::optional<std::string>("from the other side: ünïcødé 日本"));
}

TEST(Win32Clipboard, CutsAtZeroMendsBadTextAndSeesNoTextAsNotRead) {
  auto clip = newClipboard().value;
  // The first input gives its length, 5, because a plain literal would already end at the zero
  // byte. The empty string must come back as text that is present but empty, unlike the nullopt
  // expected at the end.
  struct {
    std::string in, want;
  } cases[] = {
      {std::string("ab\0cd", 5), "ab"},
      {"bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},
      {"", ""},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(clip->writeClip(c.in));
    EXPECT_EQ(clip->readClip(), std::optional<std::string>(c.want)) << c.want;
  }
  // Emptying leaves no format at all on the clipboard, a different state from holding an empty
  // string.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  EXPECT_EQ(clip->readClip(), std::nullopt);
}

TEST(Win32Paths, DataFolderAndDownloadsTakeNonAsciiNames) {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  ASSERT_TRUE(appdata);
  EXPECT_EQ(userConfigDir(), win::narrow(appdata));
  EXPECT_EQ(defaultDataDir(), win::narrow(appdata) + "\\Yarvo");
  EXPECT_FALSE(hostName().empty());
  std::string exe = executablePath();
  EXPECT_EQ(exe.substr(exe.size() - 12), "win_test.exe");

  std::string dir = userConfigDir() + "\\Yarvo-tést\\日本\\ñ";
  ASSERT_TRUE(makeDirs(dir).ok());
  ASSERT_TRUE(makeDirs(dir).ok());  // again: already there
  ASSERT_TRUE(makeDirs(userConfigDir() + "/Yarvo-fwd/ä/b").ok());  // either separator
  EXPECT_NE(GetFileAttributesW(win::wide(userConfigDir() + "\\Yarvo-fwd\\ä\\b").c_str()), INVALID_FILE_ATTRIBUTES);
  std::string file = dir + "\\settings ✓.json";
  ASSERT_TRUE(writeFileAtomic(file, "{\"a\":1}").ok());
  ASSERT_TRUE(writeFileAtomic(file, "{\"a\":2}").ok());
  EXPECT_EQ(readUtf8File(file), "{\"a\":2}");
  EXPECT_FALSE(makeDirs(file + "\\below").ok());  // a file is in the way

  std::string dl = downloadsDir();
  EXPECT_EQ(dl.substr(dl.size() - 16), "\\Downloads\\Yarvo");
  std::string name = dl + "\\" + safeName("Grüße 日本 ✓.txt");
  auto f = disk::createNew(name);
  ASSERT_TRUE(f.ok()) << f.err.message();
  std::string body = "hello from the viewer";
  ASSERT_TRUE(disk::writeAll(f.value, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}).ok());
  ASSERT_TRUE(disk::close(f.value).ok());
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(win::wide(dl + "\\Gr*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_EQ(win::narrow(fd.cFileName), "Grüße 日本 ✓.txt");
  EXPECT_EQ(readUtf8File(name), body);
  EXPECT_TRUE(disk::isExists(disk::createNew(name).err));
  disk::remove(name);

  // A name that is not UTF-8 is refused, never mended into another name.
  std::string bad = dl + "\\bad\xC0\xAF" "name.txt";
  EXPECT_FALSE(disk::createNew(bad).ok());
  EXPECT_EQ(disk::probe(bad), disk::Probe::unknown);
  EXPECT_FALSE(writeFileAtomic(dir + "\\bad\xFF.json", "{}").ok());
  EXPECT_FALSE(makeDirs(dir + "\\bad\xFF").ok());
  for (const auto& left : {dl + "\\bad*", dir + "\\bad*"}) {
    h = FindFirstFileW(win::wide(left).c_str(), &fd);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << left;
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
}

namespace {
std::uint64_t fileSize(const std::string& f) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win::wide(f).c_str(), GetFileExInfoStandard, &d)) return 0;
  return (std::uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
}
}  // namespace

// The log is renamed while it is ours alone; a reader that does not allow
// that (most editors) gets the file emptied instead, and the bound holds.
TEST(Win32Log, BoundedFileMovesToDotOneOrIsEmptiedWhileHeld) {
  std::string dir = userConfigDir() + "\\Yarvo-log-ü";
  ASSERT_TRUE(makeDirs(dir).ok());
  std::string file = dir + "\\yarvo.log";
  logSetMaxBytes(2048);
  ASSERT_TRUE(logOpen(file));
  int n = 0;
  for (; n < 200; ++n) logf("line {:04d} of the Windows bound test", n);
  EXPECT_LE(fileSize(file), 2048u);
  EXPECT_GT(fileSize(file + ".1"), 2048u - 80);
  std::string older = readUtf8File(file + ".1"), now = readUtf8File(file);
  ASSERT_GE(now.size(), 1u);
  // The switch lost no line: .1 ends with the one before the file's first.
  int firstNow = std::stoi(now.substr(now.find("line ") + 5, 4));
  auto lastOld = older.rfind("line ");
  ASSERT_NE(lastOld, std::string::npos);
  EXPECT_EQ(std::stoi(older.substr(lastOld + 5, 4)) + 1, firstNow);

  HANDLE r = CreateFileW(win::wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  for (int k = 0; k < 200; ++k, ++n) logf("line {:04d} of the Windows bound test", n);
  EXPECT_LE(fileSize(file), 2048u);
  EXPECT_EQ(readUtf8File(file + ".1"), older) << "the held file could not be moved";
  CloseHandle(r);
  for (int k = 0; k < 200; ++k, ++n) logf("line {:04d} of the Windows bound test", n);
  EXPECT_LE(fileSize(file), 2048u);
  EXPECT_LE(fileSize(file + ".1"), 2048u);
  now = readUtf8File(file);
  EXPECT_NE(now.find(fmt::format("line {:04d} ", n - 1)), std::string::npos) << now;
  logSetMaxBytes(0);
}

TEST(Win32Text, Utf16AtTheBoundary) {
  struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"plain", L"plain"},
      {"ü€𝄞", L"\u00fc\u20ac\U0001D11E"},
      {"\xc3(", L"\uFFFD("},         // a cut-short sequence
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is three stray bytes
  };
  for (auto& c : cases) EXPECT_EQ(win::wide(c.utf8), c.utf16) << c.utf8;
  EXPECT_EQ(win::narrow(L"a\xD800z"), "a\uFFFDz");  // an unpaired surrogate
  EXPECT_EQ(win::narrow(L"\U0001D11E"), "𝄞");
  // Names: the same when good, nothing when bad.
  EXPECT_EQ(win::wideName("ü€𝄞"), std::wstring(L"\u00fc\u20ac\U0001D11E"));
  EXPECT_EQ(win::wideName("a\xc3("), std::nullopt);
  EXPECT_EQ(win::narrowName(L"\U0001D11E"), std::string("𝄞"));
  EXPECT_EQ(win::narrowName(L"a\xD800z"), std::nullopt);
}

// Our objects come from clang, libstdc++ from GCC: exceptions must cross
// between them by base class, and thread-locals and call_once must agree.
TEST(Win32Runtime, ClangAndGccCodeAgreeOnExceptionsAndThreadLocals) {
  try {
    (void)std::string("x").at(5);  // thrown inside libstdc++
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  try {
    throw std::runtime_error("ours");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ours");
  }
  static thread_local int perThread = 0;
  perThread = 1;
  int seen = -1;
  // A static thread_local is not captured: the lambda names the new thread's own copy, which
  // starts at 0. Seeing 1 would mean both threads share one variable.
  std::thread([&] { seen = perThread; }).join();
  EXPECT_EQ(seen, 0);
  // The flag stays set for the life of the process, so the lambda runs on the first pass and is
  // skipped on the other two.
  static std::once_flag once;
  int calls = 0;
  for (int i = 0; i < 3; ++i) std::call_once(once, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// The clipboard's other program: plain Win32 calls, no code of ours.
int clipHelper(int argc, wchar_t** argv) {
  // Exit codes: 0 for success, 2 when the clipboard cannot be opened, 3 for no text, 4 when the
  // output file cannot be opened, 5 when the text cannot be set. From here on errors go into rc
  // instead of returning, so that CloseClipboard is reached on each path.
  if (!OpenClipboard(nullptr)) return 2;
  int rc = 0;
  if (std::wstring(argv[1]) == L"--clip-get" && argc > 2) {
    // This handle belongs to the clipboard: it is locked and read but not freed, and the text is
    // copied before the unlock.
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    const wchar_t* p = h ? static_cast<const wchar_t*>(GlobalLock(h)) : nullptr;
    if (!p) {
      rc = 3;
    } else {
      std::string s = win::narrow(p);
      GlobalUnlock(h);
      FILE* f = _wfopen(argv[2], L"wb");
      if (!f) rc = 4;
      else fwrite(s.data(), 1, s.size(), f), fclose(f);
    }
  } else {
    const wchar_t text[] = L"from the other side: \u00fcn\u00efc\u00f8d\u00e9 \u65e5\u672c";
    // The size includes the terminating zero that CF_UNICODETEXT requires, and clipboard memory
    // has to be moveable. Once SetClipboardData succeeds the system owns the block, so it is not
    // freed here.
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, sizeof text);
    memcpy(GlobalLock(g), text, sizeof text);
    GlobalUnlock(g);
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, g)) rc = 5;
  }
  CloseClipboard();
  return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // This must come before the test runner starts: a child started by runSelf would otherwise run
  // the whole suite, including the clipboard test that starts children. The rfind from position 0
  // is a prefix test.
  if (argc > 1 && std::wstring(argv[1]).rfind(L"--clip-", 0) == 0) return clipHelper(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
