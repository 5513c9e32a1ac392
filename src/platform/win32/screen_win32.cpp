// The Windows screen through GDI (the fallback of desktop duplication,
// screen_dup_win32.cpp, and all there is under Wine): each capture copies the rectangle from the
// screen's device context into a top-down 32-bit DIB section, whose bits are
// the picture (B, G, R, unused). GDI has no change signal, so watch() says
// so and the capturer looks by itself. The cursor is not in the copy: the
// viewer draws its own.
#include <windows.h>

#include <mutex>
#include <vector>

#include "platform/screen.h"
#include "platform/win32/screen_win32.h"
#include "platform/win32/wide_win32.h"

namespace yarvo {
namespace {

// A DIB section and the memory DC it is selected into, reused while the
// size stays the same.
class dibStorage : public ImageStorage {
 public:
  ~dibStorage() override { release(); }
  bool make(int w, int h) {
    if (dc && w == width && h == height) return true;
    release();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // negative: rows top to bottom
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    dc = ::CreateCompatibleDC(nullptr);
    if (!dc) return false;
    bmp = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bmp || !bits) return release(), false;
    old = ::SelectObject(dc, bmp);
    width = w;
    height = h;
    return true;
  }
  void release() {
    if (dc && old) ::SelectObject(dc, old);
    if (bmp) ::DeleteObject(bmp);
    if (dc) ::DeleteDC(dc);
    dc = nullptr;
    bmp = nullptr;
    old = nullptr;
    bits = nullptr;
    width = height = 0;
  }

  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  void* bits = nullptr;
  int width = 0, height = 0;
};

BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT, LPARAM p) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (::GetMonitorInfoW(m, &mi)) {
    const RECT& r = mi.rcMonitor;
    reinterpret_cast<std::vector<Rect>*>(p)->push_back({r.left, r.top, r.right, r.bottom});
  }
  return TRUE;
}

class gdiScreen : public Screen {
 public:
  int displayCount() override { return static_cast<int>(win32Displays().size()); }

  Rect displayBounds(int i) override {
    auto d = win32Displays();
    if (i < 0 || i >= static_cast<int>(d.size())) return {};
    return d[static_cast<std::size_t>(i)];
  }

  Error capture(const Rect& r, CapturedImage& out) override {
    out.clear();
    if (r.empty()) return Error::of("capture: empty rectangle");
    if (!insideDesktop(r)) return Error::of("capture: rectangle outside the desktop");
    std::lock_guard lk(mu_);
    auto* st = dynamic_cast<dibStorage*>(out.storage.get());
    if (!st) {
      out.storage = std::make_unique<dibStorage>();
      st = static_cast<dibStorage*>(out.storage.get());
    }
    if (!st->make(r.width(), r.height())) return Error::of("capture: no bitmap of that size");
    HDC screen = ::GetDC(nullptr);
    if (!screen) return Error::of("capture: no screen device context");
    // CAPTUREBLT takes layered (translucent) windows in too.
    BOOL ok = ::BitBlt(st->dc, 0, 0, r.width(), r.height(), screen, r.minX, r.minY, SRCCOPY | CAPTUREBLT);
    DWORD e = ok ? 0 : ::GetLastError();
    ::ReleaseDC(nullptr, screen);
    ::GdiFlush();  // the bits are read straight from memory next
    if (!ok) return Error::of("capture: " + win::errorText(e));
    out.data = static_cast<const std::uint8_t*>(st->bits);
    out.width = r.width();
    out.height = r.height();
    out.stride = r.width() * 4;
    out.format = PixelFormat::bgrx;
    return Error::none();
  }

 private:
  static bool insideDesktop(const Rect& r) {
    for (const Rect& d : win32Displays())
      if (r.minX >= d.minX && r.minY >= d.minY && r.maxX <= d.maxX && r.maxY <= d.maxY) return true;
    // A rectangle across two displays is still the desktop's when it lies
    // within the virtual screen.
    int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN), y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    int w = ::GetSystemMetrics(SM_CXVIRTUALSCREEN), h = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    return w > 0 && h > 0 && r.minX >= x && r.minY >= y && r.maxX <= x + w && r.maxY <= y + h;
  }

  std::mutex mu_;
};

}  // namespace

std::vector<Rect> win32Displays() {
  std::vector<Rect> out;
  ::EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::unique_ptr<Screen> newGdiScreen() { return std::make_unique<gdiScreen>(); }

std::unique_ptr<Screen> newScreen(const std::string&) {
  if (auto dup = newDuplicationScreen()) return dup;
  return newGdiScreen();
}

}  // namespace yarvo
