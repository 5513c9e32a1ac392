/*
 * Splits a record into its 8-byte header and the JPEG behind it, so that tests can check positions
 * through the header and pixels through the decoded picture.
 */
#pragma once
// Reading tile records back, the way a viewer would.
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <vector>

namespace yarvo::test {

using Header = std::array<int, 4>;  // x, y, width, height

inline Header recordHeader(const std::vector<std::uint8_t>& r) {
  // High byte first: 0x07 0x80 gives 7 * 256 + 128 = 1920. The record must hold at least 8 bytes.
  auto be = [&](int i) { return (r[i] << 8) | r[i + 1]; };
  return {be(0), be(2), be(4), be(6)};
}

inline std::vector<Header> recordHeaders(const std::vector<std::vector<std::uint8_t>>& recs) {
  std::vector<Header> out;
  for (const auto& r : recs) out.push_back(recordHeader(r));
  return out;
}

struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes per pixel
  std::uint32_t at(int x, int y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }
};

inline Decoded decodeRecord(const std::vector<std::uint8_t>& r) {
  Decoded d;
  if (r.size() < 8) return d;
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, samp = 0, cs = 0;
  // The buffer is sized from the JPEG's own dimensions, not the record header's, so callers can
  // compare the two.
  if (tjDecompressHeader3(h, r.data() + 8, r.size() - 8, &w, &ht, &samp, &cs) == 0) {
    d.rgb.resize(static_cast<std::size_t>(w) * ht * 3);
    // Pitch 0 packs the rows without padding, which the index in at() relies on.
    if (tjDecompress2(h, r.data() + 8, r.size() - 8, d.rgb.data(), w, 0, ht, TJPF_RGB, 0) == 0) {
      d.ok = true;
      d.width = w;
      d.height = ht;
    }
  }
  tjDestroy(h);
  return d;
}

// Largest per-channel difference between two 0xRRGGBB colours.
inline int colourDistance(std::uint32_t a, std::uint32_t b) {
  int m = 0;
  for (int s = 0; s < 24; s += 8) {
    // Cast before subtracting, since an unsigned difference would wrap instead of going negative.
    int d = static_cast<int>((a >> s) & 255) - static_cast<int>((b >> s) & 255);
    m = std::max(m, d < 0 ? -d : d);
  }
  return m;
}

}  // namespace yarvo::test
