// The addresses a phone can reach this PC at, and their QR codes.
#include <png.h>
#include <qrcodegen.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "codec/codec.h"
#include "phone/phone.h"

namespace yarvo {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Interfaces of our own overlay and of other mesh or tunnel clients: a phone
// on the local network cannot reach the PC through them.
bool tunnelName(const std::string& name) {
  std::string n = lower(name);
  if (n.find("yarvo") != std::string::npos) return true;
  for (const char* p : {"wg", "tun", "utun"})
    if (n.rfind(p, 0) == 0) return true;
  return false;
}

std::string dotted(std::uint32_t netOrder) {
  const auto* b = reinterpret_cast<const unsigned char*>(&netOrder);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

std::vector<std::string> phoneURLsOf(const std::vector<ifaceAddr>& addrs, int port) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || tunnelName(a.name) || !a.hasV4) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(&a.v4);
    std::uint32_t h = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    if ((h >> 24) == 127) continue;                       // loopback
    if ((h >> 16) == 0xA9FE) continue;                    // 169.254.0.0/16, link-local
    if ((h & 0xFFC00000u) == 0x64400000u) continue;       // 100.64.0.0/10, the shared range overlays use
    out.push_back("http://" + dotted(a.v4) + ":" + std::to_string(port));
  }
  return out;
}

std::string phoneQRText(std::string_view link, std::string_view pin) {
  std::string t(link);
  if (!t.empty() && t.back() == '/') t.pop_back();
  return t + "/#p=" + std::string(pin);
}

namespace {

constexpr int kImageSize = 220;
constexpr int kQuiet = 4;

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}

}  // namespace

std::string qrPNG(std::string_view text) {
  using qrcodegen::QrCode;
  std::optional<QrCode> qr;
  try {
    // Level M exactly: the library would otherwise raise the level where
    // the same version has room for it.
    auto segs = qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
    qr.emplace(QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
  } catch (const std::exception&) {
    return {};
  }
  const int n = qr->getSize();
  const int modules = n + 2 * kQuiet;
  // Whole pixels per module, so the page can show it unsmoothed; what is
  // left over widens the white border.
  const int scale = std::max(1, kImageSize / modules);
  const int offset = (kImageSize - n * scale) / 2;
  if (n * scale > kImageSize) return {};

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return {};
  }
  std::vector<png_byte> row(kImageSize);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, kImageSize, kImageSize, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kImageSize; ++y) {
    int my = y - offset;
    for (int x = 0; x < kImageSize; ++x) {
      int mx = x - offset;
      bool dark = my >= 0 && mx >= 0 && my < n * scale && mx < n * scale && qr->getModule(mx / scale, my / scale);
      row[static_cast<std::size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

struct qrCache {
  std::mutex mu;
  std::map<std::string, std::string> byText;
};

qrCache& cache() {
  static qrCache c;
  return c;
}

}  // namespace

std::string phoneQR(std::string_view link, std::string_view pin) {
  std::string text = phoneQRText(link, pin);
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (auto it = c.byText.find(text); it != c.byText.end()) return it->second;
  std::string png = qrPNG(text);
  if (png.empty()) return {};
  // Every new PIN and link makes new entries: clear them all at once
  // rather than keep a use order for sixteen pictures.
  if (c.byText.size() > 16) c.byText.clear();
  std::string url = "data:image/png;base64," + base64Encode(png);
  c.byText.emplace(std::move(text), url);
  return url;
}

std::size_t qrCacheSize() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.byText.size();
}

}  // namespace yarvo
