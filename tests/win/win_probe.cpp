// A bare Windows program for the cross-platform session test: a full-screen
// window of known colours (quadrants red, green, blue, white) that writes
// every character it is typed, one a line, to KEYFILE.
//
//   win_probe KEYFILE READYFILE    READYFILE appears once the window is up
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

FILE* keys = nullptr;

LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      const COLORREF colours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255)};
      for (int i = 0; i < 4; ++i) {
        RECT q{(i % 2) * r.right / 2, (i / 2) * r.bottom / 2, (i % 2 + 1) * r.right / 2, (i / 2 + 1) * r.bottom / 2};
        HBRUSH b = CreateSolidBrush(colours[i]);
        FillRect(dc, &q, b);
        DeleteObject(b);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_CHAR: {
      char buf[8];
      wchar_t c = static_cast<wchar_t>(w);
      int n = WideCharToMultiByte(CP_UTF8, 0, &c, 1, buf, sizeof buf, nullptr, nullptr);
      if (keys && n > 0) {
        fwrite(buf, 1, static_cast<size_t>(n), keys);
        fputc('\n', keys);
        fflush(keys);
      }
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(h, msg, w, l);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  keys = _wfopen(argv[1], L"ab");
  if (!keys) return 3;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"YarvoProbe";
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_POPUP | WS_VISIBLE, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                           GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, wc.hInstance, nullptr);
  if (!h) return 4;
  SetForegroundWindow(h);
  SetFocus(h);
  UpdateWindow(h);
  if (FILE* f = _wfopen(argv[2], L"wb")) fputs("ready\n", f), fclose(f);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
