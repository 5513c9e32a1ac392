#pragma once
// The tile grid: change detection by seeded 64-bit hashes and the joining of
// changed tiles into rectangles. Pure functions over a captured image, so the
// grid rules can be checked without a screen.
#include <cstdint>
#include <vector>

#include "platform/geometry.h"
#include "platform/screen.h"

namespace yarvo {

constexpr int tileSize = 64;

// A rectangle of whole tiles, half-open in tile units.
struct run {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool operator==(const run&) const = default;
};

inline int tileCount(int pixels) { return (pixels + tileSize - 1) / tileSize; }

// Hashes every tile of `img` (cols x rows, row-major) with `seed`, or only
// those flagged in `only` when it is given. A hashed tile is marked in
// `changed` when `full` is set or its hash differs from `prev`; `prev` takes
// the new hash either way. Every vector must hold cols x rows.
void hashTiles(const CapturedImage& img, std::uint64_t seed, int cols, int rows, bool full,
               std::vector<std::uint64_t>& prev, std::vector<std::uint8_t>& changed,
               const std::vector<std::uint8_t>* only = nullptr);

// Joins changed tiles into rectangles: stretches within a row, grown
// downwards only while the next row has a stretch of exactly the same
// columns. Ordered by bottom edge, then left edge.
std::vector<run> joinRuns(const std::vector<std::uint8_t>& changed, int cols, int rows);

// The pixel rectangle of a run, clipped to a width x height image.
Rect runPixels(const run& r, int width, int height);

}  // namespace yarvo
