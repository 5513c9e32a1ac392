// Capture costs on a desktop-like 1920 x 1080 picture, each against a
// baseline measured in the same run: hashing an unchanged frame against a
// memcpy of it, a full grab against one bare tjCompress2, a small change
// against a full grab. Also the absolute XShm copy time under Xvfb and the
// size of a full frame at the qualities the screen loops use.
#include <turbojpeg.h>
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "capture/capturer.h"
#include "capture/encode.h"
#include "capture/tiles.h"
#include "platform/screen.h"
#include "xvfb.h"

namespace yarvo {
namespace {

constexpr int W = 1920, H = 1080;

// Hands out a view of a picture it owns, without copying, so a grab's cost
// is the capturer's alone.
class stillScreen : public Screen {
 public:
  stillScreen() : px(static_cast<std::size_t>(W) * H * 4) {}
  int displayCount() override { return 1; }
  Rect displayBounds(int i) override { return i == 0 ? Rect{0, 0, W, H} : Rect{}; }
  Error capture(const Rect&, CapturedImage& out) override {
    out.data = px.data();
    out.width = W;
    out.height = H;
    out.stride = W * 4;
    out.format = PixelFormat::bgrx;
    return Error::none();
  }
  bool watch(ScreenWatcher* w) override {
    watcher = w;
    return true;
  }
  void unwatch(ScreenWatcher*) override { watcher = nullptr; }
  // What a backend's change signal would say after a drawing.
  void tell(const Rect& r) {
    if (watcher) watcher->screenChanged(std::span<const Rect>(&r, 1));
  }
  ScreenWatcher* watcher = nullptr;
  void put(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * W + x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  }
  std::vector<std::uint8_t> px;
};

// Title bar and panels (flat), a window of text, a gradient wallpaper strip
// and a photo-like area of smooth shapes with grain.
void paintDesktop(stillScreen& s) {
  std::mt19937 rng(7);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      std::uint8_t r, g, b;
      if (y < 32) {
        r = 45, g = 50, b = 60;
      } else if (x < 1000 && y < 760) {  // text window
        r = g = b = 250;
        int line = (y - 40) / 18, iy = (y - 40) % 18, col = (x - 10) / 8, ix = (x - 10) % 8;
        if (y >= 40 && x >= 10 && iy >= 3 && iy < 14 && ix < 6) {
          unsigned glyph = (line * 131u + col * 71u) * 2654435761u;
          if ((glyph >> 28) != 0 && ((glyph >> (ix * 3 + (iy % 5))) & 1)) r = g = b = 30;
        }
      } else if (x >= 1000 && y < 760) {  // photo
        double v = std::sin(x * 0.013) * std::cos(y * 0.021) + std::sin((x + y) * 0.004);
        int n = static_cast<int>(rng() % 17) - 8;
        r = static_cast<std::uint8_t>(std::clamp(120 + v * 60 + n, 0.0, 255.0));
        g = static_cast<std::uint8_t>(std::clamp(100 + v * 40 + n + (y - 380) * 0.1, 0.0, 255.0));
        b = static_cast<std::uint8_t>(std::clamp(80 - v * 30 + n, 0.0, 255.0));
      } else {  // wallpaper gradient and a task bar
        r = static_cast<std::uint8_t>(20 + x * 60 / W), g = static_cast<std::uint8_t>(40 + (y - 760) / 3),
        b = static_cast<std::uint8_t>(120 + x * 100 / W);
        if (y >= H - 40) r = g = b = 35;
      }
      s.put(x, y, r, g, b);
    }
}

// Median times of one call of f and of g in microseconds, the two run in
// alternation so that a busy machine slows both alike.
std::pair<double, double> timePair(const std::function<void()>& f, const std::function<void()>& g) {
  using clk = std::chrono::steady_clock;
  auto once = [](const std::function<void()>& h) {
    auto a = clk::now();
    h();
    return std::chrono::duration<double, std::micro>(clk::now() - a).count();
  };
  f(), g();
  std::vector<double> tf, tg;
  auto end = clk::now() + std::chrono::milliseconds(800);
  while (clk::now() < end || tf.size() < 7) {
    tf.push_back(once(f));
    tg.push_back(once(g));
  }
  auto median = [](std::vector<double>& t) {
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
  };
  return {median(tf), median(tg)};
}

double timeUs(const std::function<void()>& f) {
  return timePair(f, [] {}).first;
}

void verdict(const char* what, double ratio, double limit) {
  std::printf("%-58s %6.3f  (goal <= %.2f) %s\n", what, ratio, limit, ratio <= limit ? "ok" : "MISSED");
}

double psnr(const std::vector<std::uint8_t>& bgrx, const std::vector<std::uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  std::vector<std::uint8_t> out(bgrx.size());
  tjDecompress2(h, jpeg.data(), jpeg.size(), out.data(), W, 0, H, TJPF_BGRX, 0);
  tjDestroy(h);
  double se = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i % 4 != 3) se += (out[i] - bgrx[i]) * (out[i] - bgrx[i]);
  return 10 * std::log10(255.0 * 255 / (se / (out.size() / 4 * 3)));
}

}  // namespace
}  // namespace yarvo

int main() {
  using namespace yarvo;
  stillScreen s;
  paintDesktop(s);
  CapturedImage img;
  s.capture(Rect{0, 0, W, H}, img);
  const int cols = tileCount(W), rows = tileCount(H);
  std::vector<std::uint64_t> prev(cols * rows);
  std::vector<std::uint8_t> changed(cols * rows);
  std::vector<std::uint8_t> copy(s.px.size());

  std::printf("== hashing an unchanged 1920 x 1080 frame\n");
  hashTiles(img, 42, cols, rows, true, prev, changed);
  auto [tCopy, tHash] = timePair([&] { std::memcpy(copy.data(), s.px.data(), s.px.size()); },
                                 [&] { hashTiles(img, 42, cols, rows, false, prev, changed); });
  auto gatherOne = [&] {
    alignas(64) std::uint8_t buf[64 * 64 * 4];
    for (int ty = 0; ty < rows; ++ty)
      for (int tx = 0; tx < cols; ++tx) {
        int x0 = tx * 64, y0 = ty * 64, tw = std::min(W, x0 + 64) - x0, th = std::min(H, y0 + 64) - y0;
        if (tw == 64)
          for (int y = 0; y < th; ++y) std::memcpy(buf + y * 256, img.pixel(x0, y0 + y), 256);
        else
          for (int y = 0; y < th; ++y) std::memcpy(buf + y * tw * 4, img.pixel(x0, y0 + y), tw * 4);
        prev[ty * cols + tx] ^= XXH3_64bits_withSeed_dispatch(buf, tw * th * 4, 42);
      }
  };
  // The alternatives we did not take, for the record.
  auto rowStreamed = [&] {
    XXH3_state_t* st = XXH3_createState();
    for (int ty = 0; ty < rows; ++ty)
      for (int tx = 0; tx < cols; ++tx) {
        XXH3_64bits_reset_withSeed(st, 42);
        int x0 = tx * 64, y0 = ty * 64, tw = std::min(W, x0 + 64) - x0, th = std::min(H, y0 + 64) - y0;
        for (int y = 0; y < th; ++y) XXH3_64bits_update(st, img.pixel(x0, y0 + y), tw * 4);
        prev[ty * cols + tx] ^= XXH3_64bits_digest(st);
      }
    XXH3_freeState(st);
  };
  auto [tOne, tRows] = timePair(gatherOne, rowStreamed);
  double tPlain = timePair([&] {
    alignas(64) std::uint8_t buf[64 * 64 * 4];
    for (int ty = 0; ty < rows; ++ty)
      for (int tx = 0; tx < cols; ++tx) {
        int x0 = tx * 64, y0 = ty * 64, tw = std::min(W, x0 + 64) - x0, th = std::min(H, y0 + 64) - y0;
        for (int y = 0; y < th; ++y) std::memcpy(buf + y * tw * 4, img.pixel(x0, y0 + y), tw * 4);
        prev[ty * cols + tx] ^= XXH3_64bits_withSeed_dispatch(buf, tw * th * 4, 42);
      }
  }, gatherOne).first;
  std::printf("memcpy of the frame: %.0f us; tile hashes: %.0f us\n", tCopy, tHash);
  std::printf("  (on one thread: gathered with dispatch %.0f us, row-streamed %.0f us, gathered, variable-size row copies %.0f us)\n",
              tOne, tRows, tPlain);
  verdict("hash unchanged frame / memcpy frame", tHash / tCopy, 1.0);

  std::printf("== full frame, quality 70, 4:2:0\n");
  tjhandle tj = tjInitCompress();
  unsigned char* jbuf = tjAlloc(tjBufSize(W, H, TJSAMP_420));
  unsigned long jsize = 0;
  auto bare = [&](int flags) {
    jsize = tjBufSize(W, H, TJSAMP_420);
    tjCompress2(tj, s.px.data(), W, W * 4, H, TJPF_BGRX, &jbuf, &jsize, TJSAMP_420, 70, TJFLAG_NOREALLOC | flags);
  };
  auto c = newCapturer(s, 0);
  auto [tBare, tFull] = timePair([&] { bare(0); }, [&] { c->grab(true); });
  std::printf("bare tjCompress2: %.0f us; full grab: %.0f us\n", tBare, tFull);
  verdict("full grab and encode / bare tjCompress2", tFull / tBare, 1.1);

  bare(0);
  std::vector<std::uint8_t> accurate(jbuf, jbuf + jsize);
  double tFast = timePair([&] { bare(TJFLAG_FASTDCT); }, [&] { bare(0); }).first;
  bare(TJFLAG_FASTDCT);
  std::vector<std::uint8_t> fast(jbuf, jbuf + jsize);
  std::printf("  (FASTDCT: %.0f us, PSNR %.2f dB against %.2f dB for the default DCT)\n", tFast, psnr(s.px, fast),
              psnr(s.px, accurate));

  std::printf("== small change (three tiles of typing)\n");
  c->grab(true);
  int k = 0;
  // Typing is a run of small grabs one after another, so they are timed
  // back to back and set against the full grab timed above.
  double tSmall = timeUs([&] {
    ++k;
    for (int t = 0; t < 3; ++t) s.put(100 + t * 64 + k % 40, 200 + k % 10, k & 255, 0, 0);
    c->grab(false);
  });
  std::printf("small-change grab: %.0f us\n", tSmall);
  verdict("small change / full grab", tSmall / tFull, 0.1);
  {
    // The same typing told by the change signal: only its tiles are hashed.
    auto f = newCapturer(s, 0);
    f->follow([] {});
    f->grab(true);
    double tTold = timeUs([&] {
      ++k;
      for (int t = 0; t < 3; ++t) {
        int x = 100 + t * 64 + k % 40, y = 200 + k % 10;
        s.put(x, y, k & 255, 0, 0);
        s.tell(Rect{x, y, x + 1, y + 1});
      }
      f->grab(false, capturer::look::signalled);
    });
    std::printf("same change, told by the change signal: %.0f us (ratio to all tiles hashed %.3f)\n", tTold,
                tTold / tSmall);
    f->unfollow();
  }

  std::printf("== several rectangles in one update\n");
  std::vector<Rect> rects = {{0, 0, 960, 512}, {960, 0, 1920, 512}, {0, 512, 960, 1080}, {960, 512, 1920, 1080}};
  auto [tPar, tSeq] = timePair([&] { encodeRecords(img, rects, 70); },
                               [&] {
                                 std::vector<std::uint8_t> out;
                                 for (const Rect& r : rects) encodeRecord(img, r, 70, out);
                               });
  std::printf("four quarters: pooled %.0f us, one thread %.0f us (ratio %.2f)\n", tPar, tSeq, tPar / tSeq);

  std::printf("== full frame bytes by quality\n");
  for (int q : {35, 55, 70, 80}) {
    c->quality = q;
    auto r = c->grab(true);
    std::printf("quality %d: %zu bytes\n", q, r.value.empty() ? 0 : r.value[0].size());
  }
  tjFree(jbuf);
  tjDestroy(tj);

  std::printf("== XShm copy of a 1920 x 1080 Xvfb screen\n");
  test::Xvfb x("1920x1080x24");
  auto xs = x.ok() ? newScreen(x.display()) : nullptr;
  if (!xs) {
    std::printf("no Xvfb: skipped\n");
    return 0;
  }
  CapturedImage ximg;
  double tShm = timeUs([&] { xs->capture(Rect{0, 0, W, H}, ximg); });
  std::printf("capture: %.0f us (%.2f ms), against memcpy %.2f ms\n", tShm, tShm / 1000, tCopy / 1000);
  return 0;
}
