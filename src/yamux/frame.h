#pragma once
// The yamux frame header: 12 bytes, big-endian, before every frame.
#include <cstdint>
#include <span>
#include <string>

#include "task/error.h"

namespace yarvo::yamux {

enum class ftype : std::uint8_t { data = 0, windowUpdate = 1, ping = 2, goAway = 3 };
enum : std::uint16_t { fSYN = 1, fACK = 2, fFIN = 4, fRST = 8 };
enum : std::uint32_t { goAwayNormal = 0, goAwayProtocol = 1, goAwayInternal = 2 };

inline constexpr std::size_t kHeaderSize = 12;

struct header {
  ftype type = ftype::data;
  std::uint16_t flags = 0;
  std::uint32_t stream = 0;
  std::uint32_t length = 0;  // payload bytes (data), a window delta, a ping's value or a GoAway code
};

std::string encode(const header& h);
// Checks one header from the peer: version 0, a known type, known flags,
// stream 0 exactly for pings and GoAway. The error says what is wrong.
Error decode(std::span<const std::uint8_t, kHeaderSize> in, header& out);

}  // namespace yarvo::yamux
