#include "overlay/wg/handshake_limits.h"

#include <algorithm>
#include <cstring>

namespace yarvo::overlay {

namespace {
std::array<std::uint8_t, 16> key(const asio::ip::address& a) {
  // IPv4 as its mapped IPv6 form, so one host is one bucket either way.
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

bool SourceLimiter::allow(const asio::ip::address& source, Clock::time_point now) {
  auto k = key(source);
  auto it = buckets_.find(k);
  if (it == buckets_.end()) {
    // A flood from many addresses must not grow the table without end; while
    // it is full, newcomers wait for the next sweep.
    if (buckets_.size() >= max_) return false;
    buckets_.emplace(k, Bucket{burst_ - 1, now});
    return true;
  }
  auto& b = it->second;
  b.tokens = std::min(burst_, b.tokens + seconds(now - b.last) * rate_);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void SourceLimiter::sweep(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.tokens + seconds(now - it->second.last) * rate_ >= burst_)
      it = buckets_.erase(it);
    else
      ++it;
  }
}

bool LoadMeter::count(Clock::time_point now) {
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    seen_ = 0;
  }
  return ++seen_ > limit_;
}

}  // namespace yarvo::overlay
