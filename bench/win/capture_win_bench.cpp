// GDI capture and encode of a 1920 x 1080 screen under Wine, against a
// memcpy of the same frame measured in the same run. The screen shows a
// full-screen window with a desktop-like picture (flat areas, gradients and
// fine detail), so the encoder has real work. Run by bench/win/run.sh.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/capturer.h"
#include "platform/screen.h"

using namespace yarvo;

namespace {

constexpr int W = 1920, H = 1080;
std::vector<std::uint32_t> picture;

LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = W;
    bi.bmiHeader.biHeight = -H;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, W, H, 0, 0, 0, H, picture.data(), &bi, DIB_RGB_COLORS);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcW(h, msg, w, l);
}

void makePicture() {
  picture.resize(static_cast<std::size_t>(W) * H);
  std::uint32_t seed = 12345;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      std::uint32_t c;
      if (y < 40) {
        c = 0x203040;  // a task bar
      } else if (x < 640) {
        c = (static_cast<std::uint32_t>(x * 255 / 640) << 16) | (static_cast<std::uint32_t>(y * 255 / H) << 8) | 0x80;
      } else if (x < 1280) {
        seed = seed * 1103515245 + 12345;  // "text": dark strokes on white
        c = ((y / 14) % 2 == 0 && (seed >> 16) % 3 == 0) ? 0x202020 : 0xF8F8F8;
      } else {
        c = ((x / 32 + y / 32) % 2) ? 0x3366CC : 0xDDDDDD;
      }
      picture[static_cast<std::size_t>(y) * W + x] = c;
    }
}

template <class F>
double medianUs(int n, F f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

}  // namespace

int main() {
  makePicture();
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"YarvoBench";
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"bench", WS_POPUP | WS_VISIBLE, 0, 0, W, H, nullptr,
                           nullptr, wc.hInstance, nullptr);
  UpdateWindow(h);
  for (int i = 0; i < 20; ++i) pump(), Sleep(20);

  auto screen = newScreen();
  Rect b = screen->displayBounds(0);
  std::printf("== GDI capture and encode of a %d x %d screen under Wine\n", b.width(), b.height());
  if (b.width() != W || b.height() != H) std::printf("(the display is not %d x %d: figures are for its size)\n", W, H);
  std::vector<std::uint8_t> src(static_cast<std::size_t>(W) * H * 4, 1), dst(src.size());
  double tCopy = medianUs(30, [&] { std::memcpy(dst.data(), src.data(), src.size()); });
  CapturedImage img;
  double tCap = medianUs(30, [&] { screen->capture(b, img); });
  std::printf("GDI capture: %.2f ms, against memcpy %.2f ms (x%.1f)\n", tCap / 1000, tCopy / 1000, tCap / tCopy);
  capturer cap(*screen, 0, 1);
  cap.reset();
  std::size_t bytes = 0;
  double tGrab = medianUs(15, [&] {
    auto r = cap.grab(true);
    bytes = 0;
    for (auto& rec : r.value) bytes += rec.size();
  });
  std::printf("full grab (capture, hash, encode at quality %d): %.2f ms, %zu bytes, against the capture alone x%.1f\n",
              cap.quality, tGrab / 1000, bytes, tGrab / tCap);
  double tSame = medianUs(15, [&] { cap.grab(false); });
  std::printf("unchanged grab (capture, hash): %.2f ms\n", tSame / 1000);
  DestroyWindow(h);
  return 0;
}
