#include "capture/tiles.h"

#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "capture/pool.h"

namespace yarvo {
namespace {

constexpr int parallelMinTiles = 64;
constexpr std::size_t fullRow = tileSize * 4;

}  // namespace

// Only change matters, not the byte order the hash sees, so tiles are hashed
// in the screen's own pixel format, padding byte included. Gathering a tile's
// rows into one small buffer and hashing it in one call is several times
// faster than streaming 256-byte rows, and the library's dispatching entry
// point picks the widest vector unit the processor has.
void hashTiles(const CapturedImage& img, std::uint64_t seed, int cols, int rows, bool full,
               std::vector<std::uint64_t>& prev, std::vector<std::uint8_t>& changed,
               const std::vector<std::uint8_t>* only) {
  auto hashRow = [&](int ty) {
    alignas(64) std::uint8_t buf[tileSize * tileSize * 4];
    const int y0 = ty * tileSize;
    const int th = std::min(img.height, y0 + tileSize) - y0;
    for (int tx = 0; tx < cols; ++tx) {
      if (only && !(*only)[static_cast<std::size_t>(ty) * cols + tx]) continue;
      const int x0 = tx * tileSize;
      const std::size_t rowBytes = static_cast<std::size_t>(std::min(img.width, x0 + tileSize) - x0) * 4;
      const std::uint8_t* src = img.pixel(x0, y0);
      std::uint8_t* dst = buf;
      // A fixed-size copy compiles to a few vector moves; a call into memcpy
      // for every 256-byte row costs as much as hashing the tile.
      if (rowBytes == fullRow)
        for (int y = 0; y < th; ++y, src += img.stride, dst += fullRow) std::memcpy(dst, src, fullRow);
      else
        for (int y = 0; y < th; ++y, src += img.stride, dst += rowBytes) std::memcpy(dst, src, rowBytes);
      const std::uint64_t h = XXH3_64bits_withSeed_dispatch(buf, rowBytes * th, seed);
      const std::size_t i = static_cast<std::size_t>(ty) * cols + tx;
      if (full || h != prev[i]) {
        changed[i] = 1;
        prev[i] = h;
      }
    }
  };
  // A full-size frame is mostly memory traffic; splitting its tile rows over
  // a few threads brings the whole pass under the cost of one frame copy.
  // A few signalled tiles are hashed sooner on this thread than the pool
  // threads could be woken.
  const long todo = only ? std::count(only->begin(), only->end(), 1) : static_cast<long>(cols) * rows;
  parallelFor(rows, todo >= parallelMinTiles ? poolHelpers() : 0, hashRow);
}

std::vector<run> joinRuns(const std::vector<std::uint8_t>& changed, int cols, int rows) {
  std::vector<run> out, open, cur;
  // The pass at `rows` has no tiles; it only closes what is still open.
  for (int row = 0; row <= rows; ++row) {
    cur.clear();
    if (row < rows) {
      const std::uint8_t* c = changed.data() + static_cast<std::size_t>(row) * cols;
      for (int x = 0; x < cols;) {
        if (!c[x]) {
          ++x;
          continue;
        }
        int start = x;
        while (x < cols && c[x]) ++x;
        cur.push_back(run{start, x, row, row + 1});
      }
    }
    for (const run& o : open) {
      auto it = std::find_if(cur.begin(), cur.end(),
                             [&](const run& r) { return r.x0 == o.x0 && r.x1 == o.x1 && r.y0 == row; });
      if (it != cur.end())
        it->y0 = o.y0;
      else
        out.push_back(o);
    }
    std::swap(open, cur);
  }
  return out;
}

Rect runPixels(const run& r, int width, int height) {
  return Rect{r.x0 * tileSize, r.y0 * tileSize, std::min(r.x1 * tileSize, width), std::min(r.y1 * tileSize, height)};
}

}  // namespace yarvo
