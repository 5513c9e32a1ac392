#include "qr/qr.h"

#include <png.h>
#include <qrcodegen.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "codec/codec.h"

namespace yarvo {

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

std::string qrDataURL(std::string_view text) {
  std::string png = qrPNG(text);
  if (png.empty()) return {};
  return "data:image/png;base64," + base64Encode(png);
}

}  // namespace yarvo
