/*
 * Turns a header into its wire bytes and back: version, type, flags, stream and length at offsets
 * 0, 1, 2, 4 and 8. encode checks nothing; decode does.
 */
#include "yamux/frame.h"

namespace yarvo::yamux {

namespace {

void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v >> 16));
  put16(s, static_cast<std::uint16_t>(v));
}
std::uint32_t get32(const std::uint8_t* p) {
  // Widened before the shift: 0x80 moved up 24 bits would not fit the int it promotes to.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::string encode(const header& h) {
  std::string s;
  s.reserve(kHeaderSize);
  s.push_back(0);
  s.push_back(static_cast<char>(h.type));
  put16(s, h.flags);
  put32(s, h.stream);
  put32(s, h.length);
  return s;
}

Error decode(std::span<const std::uint8_t, kHeaderSize> in, header& out) {
  if (in[0] != 0) return Error::of("unsupported yamux version " + std::to_string(in[0]));
  if (in[1] > static_cast<std::uint8_t>(ftype::goAway)) return Error::of("unknown yamux frame type " + std::to_string(in[1]));
  out.type = static_cast<ftype>(in[1]);
  out.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  out.stream = get32(in.data() + 4);
  out.length = get32(in.data() + 8);
  // The four flags make 0x0F, so 0x10 is refused; out is already filled by then, so ignore it on
  // error.
  if (out.flags & ~std::uint16_t(fSYN | fACK | fFIN | fRST)) return Error::of("unknown yamux flags");
  bool control = out.type == ftype::ping || out.type == ftype::goAway;
  // Fails both ways: a ping on stream 5, or data on stream 0.
  if (control != (out.stream == 0)) return Error::of("yamux frame on the wrong stream id");
  return Error::none();
}

}  // namespace yarvo::yamux
