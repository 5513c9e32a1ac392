#pragma once
// The two load guards of the handshake path: a token bucket per source
// address for initiations, and the meter that says we are under load.
// Not thread-safe: used from the device's executor only.
#include <array>
#include <cstdint>
#include <map>

#include "task/task.h"

namespace yarvo::overlay {

class SourceLimiter {
 public:
  SourceLimiter(double perSecond, double burst, std::size_t maxSources = 65536)
      : rate_(perSecond), burst_(burst), max_(maxSources) {}
  bool allow(const asio::ip::address& source, Clock::time_point now);
  // Forgets sources whose bucket has refilled, so the table stays small.
  void sweep(Clock::time_point now);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double rate_, burst_;
  std::size_t max_;
  std::map<std::array<std::uint8_t, 16>, Bucket> buckets_;
};

class LoadMeter {
 public:
  explicit LoadMeter(unsigned perSecond) : limit_(perSecond) {}
  // Counts one handshake message; true when this second has seen too many.
  bool count(Clock::time_point now);

 private:
  unsigned limit_;
  unsigned seen_ = 0;
  Clock::time_point windowStart_{};
};

}  // namespace yarvo::overlay
