#pragma once
// The receive counter window: a bitmap of the last 8128 counters, kept in
// 64-bit words laid out as a ring (RFC 6479), so moving the window forward
// clears whole words instead of shifting bits. 8128 rather than the 2048 of
// the paper because queues on both sides reorder packets.
//
// check() is called before the AEAD check and changes nothing; accept() is
// called only once the packet proved genuine, so a forged packet with a
// huge counter cannot push the window past the real traffic.
#include <array>
#include <cstdint>

namespace yarvo::overlay {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kWords = 128;
  static constexpr std::uint64_t kBits = kWords * 64;
  static constexpr std::uint64_t kSize = kBits - 64;  // 8128

  bool check(std::uint64_t counter) const;
  // Marks the counter seen; false when it was already seen or too old.
  bool accept(std::uint64_t counter);
  void reset();

 private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t greatest_ = 0;
  bool any_ = false;
};

}  // namespace yarvo::overlay
