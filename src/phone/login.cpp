#include "phone/login.h"

#include <algorithm>

namespace yarvo {

void loginGuard::age(Clock::time_point now) {
  while (!pins_.empty() && now - pins_.front() >= r_.pcWindow) pins_.pop_front();
  while (!passes_.empty() && now - passes_.front() >= r_.pcWindow) passes_.pop_front();
  if (passLimited_ && now - lastPass_ >= r_.pcWindow) passLimited_ = false;
}

bool loginGuard::lockedOut(const std::string& group, Clock::time_point now) const {
  const failInfo* fi = fails_.find(group);
  return fi && fi->until > now;
}

bool loginGuard::begin(const std::string& group, Clock::time_point now) {
  if (lockedOut(group, now)) return false;
  // The locked-out entries are what holds a guesser back: when the table is
  // full only one that is not locked may go. An attempt we cannot count is
  // one the lock-out could not stop.
  failInfo* fi = fails_.get(group, now);
  if (!fi) return false;
  if (++fi->n >= r_.lockoutAfter) {
    // Set now, not after the check: this attempt is still checked and
    // answered, the ones racing behind it are not.
    fi->n = 0;
    fails_.lockOut(group, now + r_.lockout);
  }
  return true;
}

void loginGuard::right(const std::string& group) { fails_.erase(group); }

pinCount loginGuard::wrongPIN(Clock::time_point now) {
  age(now);
  pins_.push_back(now);
  if (pins_.size() < static_cast<std::size_t>(r_.pcPins)) return pinCount::counted;
  pins_.clear();
  bool was = paused(now);
  Clock::duration d = r_.pause;
  for (int i = 0; i < rounds_ && d < r_.pauseMost; ++i) d *= 2;
  d = std::min(d, r_.pauseMost);
  rounds_++;
  pauseEnd_ = std::max(pauseEnd_, now + d);
  return was ? pinCount::redrawn : pinCount::paused;
}

void loginGuard::pinsFresh() {
  rounds_ = 0;
  pauseEnd_ = {};
}

bool loginGuard::passBegin(Clock::time_point now) {
  age(now);
  // Checks still running count as wrong here: a crowd arriving at once
  // would otherwise all be checked before the first result is in.
  bool crowded = passLimited_ || passes_.size() + static_cast<std::size_t>(inFlight_) >=
                                     static_cast<std::size_t>(r_.pcPasses);
  if (crowded && lastCheck_ != Clock::time_point{} && now - lastCheck_ < r_.pcEvery) return false;
  inFlight_++;
  lastCheck_ = now;
  return true;
}

void loginGuard::passEnd(bool right, Clock::time_point now) {
  inFlight_ = std::max(0, inFlight_ - 1);
  if (right) return;
  age(now);
  passes_.push_back(now);
  lastPass_ = now;
  if (passes_.size() >= static_cast<std::size_t>(r_.pcPasses)) passLimited_ = true;
  // Throttled long before this; it only bounds a misconfigured rule.
  while (passes_.size() > 4096) passes_.pop_front();
}

bool loginGuard::passLimited(Clock::time_point now) {
  age(now);
  return passLimited_;
}

}  // namespace yarvo
