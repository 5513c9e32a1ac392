#include "capture/encode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "capture/pool.h"

namespace yarvo {
namespace {

static_assert(recordSubsampling == TJSAMP_420);

// One compressor and one scratch buffer per thread: a TurboJPEG handle must
// not be shared between threads, and reusing the buffer (grown to the
// worst-case size, never shrunk) keeps each encode free of allocations
// besides the record itself.
struct jpegScratch {
  tjhandle h = nullptr;
  unsigned char* buf = nullptr;
  unsigned long cap = 0;
  ~jpegScratch() {
    if (buf) tjFree(buf);
    if (h) tjDestroy(h);
  }
};

jpegScratch& scratch() {
  thread_local jpegScratch s;
  return s;
}

void putBE16(std::uint8_t* p, int v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Small records are cheaper to encode in line than to hand to another thread.
constexpr long parallelMinPixels = 4L * 64 * 64;

}  // namespace

Error encodeRecord(const CapturedImage& img, const Rect& px, int quality, std::vector<std::uint8_t>& out,
                   std::size_t room) {
  if (px.empty() || px.minX < 0 || px.minY < 0 || px.maxX > img.width || px.maxY > img.height)
    return Error::of("record outside the captured image");
  if (px.maxX > 0xffff || px.maxY > 0xffff) return Error::of("display too large for tile records");
  jpegScratch& s = scratch();
  if (!s.h && !(s.h = tjInitCompress())) return Error::of("jpeg: cannot start the encoder");
  const unsigned long need = tjBufSize(px.width(), px.height(), TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return Error::of("jpeg: image too large");
  if (need > s.cap) {
    if (s.buf) tjFree(s.buf);
    s.cap = 0;
    if (!(s.buf = tjAlloc(static_cast<int>(need)))) return Error::of("jpeg: out of memory");
    s.cap = need;
  }
  unsigned long size = s.cap;
  const int pf = img.format == PixelFormat::bgrx ? TJPF_BGRX : TJPF_RGBX;
  if (tjCompress2(s.h, img.pixel(px.minX, px.minY), px.width(), img.stride, px.height(), pf, &s.buf, &size,
                  TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0)
    return Error::of(std::string("jpeg: ") + tjGetErrorStr2(s.h));
  // The JPEG's size is known only now; the one copy out of the worst-case
  // scratch buffer lands where the record will go on the wire.
  out.resize(room + 8 + size);
  std::uint8_t* rec = out.data() + room;
  putBE16(rec, px.minX);
  putBE16(rec + 2, px.minY);
  putBE16(rec + 4, px.width());
  putBE16(rec + 6, px.height());
  std::memcpy(rec + 8, s.buf, size);
  return Error::none();
}

Result<std::vector<std::vector<std::uint8_t>>> encodeRecords(const CapturedImage& img, const std::vector<Rect>& rects,
                                                             int quality, std::size_t room) {
  const int n = static_cast<int>(rects.size());
  std::vector<std::vector<std::uint8_t>> recs(n);
  std::vector<Error> errs(n);
  long pixels = 0;
  for (const Rect& r : rects) pixels += static_cast<long>(r.width()) * r.height();

  if (n < 2 || pixels < parallelMinPixels) {
    for (int i = 0; i < n; ++i)
      if (auto err = encodeRecord(img, rects[i], quality, recs[i], room)) return {{}, err};
    return {std::move(recs), Error::none()};
  }

  // Each job writes only its own slot, so the order is the input order.
  parallelFor(n, poolHelpers(), [&](int i) { errs[i] = encodeRecord(img, rects[i], quality, recs[i], room); });
  for (int i = 0; i < n; ++i)
    if (errs[i]) return {{}, errs[i]};
  return {std::move(recs), Error::none()};
}

}  // namespace yarvo
