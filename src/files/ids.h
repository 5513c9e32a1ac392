#pragma once
// Transfer IDs on the wire: 4 bytes, big-endian, in front of every file
// message but the start.
#include <array>
#include <cstdint>
#include <span>

namespace yarvo {

inline std::array<std::uint8_t, 4> idBytes(std::uint32_t id) {
  return {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

// b holds at least 4 bytes.
inline std::uint32_t readID(std::span<const std::uint8_t> b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

}  // namespace yarvo
