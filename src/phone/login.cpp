#include "phone/login.h"

#include <algorithm>

namespace yarvo {

void loginGuard::age(Clock::time_point now) {
  while (!pins_.empty() && now - pins_.front() >= r_.pcWindow) pins_.pop_front();
  while (!passes_.empty() && now - passes_.front() >= r_.pcWindow) passes_.pop_front();
  if (passLimited_ && now - lastPass_ >= r_.pcWindow) passLimited_ = false;
}

bool loginGuard::lockedOut(const std::string& ip, Clock::time_point now) const {
  auto it = fails_.find(ip);
  return it != fails_.end() && it->second.until > now;
}

bool loginGuard::begin(const std::string& ip, Clock::time_point now) {
  if (lockedOut(ip, now)) return false;
  auto it = fails_.find(ip);
  if (it == fails_.end()) {
    if (fails_.size() >= r_.maxAddrs) {
      // The locked-out entries are what holds a guesser back: only one that
      // is not locked may go, the stalest first.
      auto victim = fails_.end();
      for (auto j = fails_.begin(); j != fails_.end(); ++j) {
        if (j->second.until > now) continue;
        if (victim == fails_.end() || j->second.last < victim->second.last) victim = j;
      }
      // An attempt we cannot count is one the lock-out could not stop.
      if (victim == fails_.end()) return false;
      fails_.erase(victim);
    }
    it = fails_.emplace(ip, failInfo{}).first;
  }
  auto& fi = it->second;
  fi.last = now;
  if (++fi.n >= r_.lockoutAfter) {
    // Set now, not after the check: this attempt is still checked and
    // answered, the ones racing behind it are not.
    fi.n = 0;
    fi.until = now + r_.lockout;
  }
  return true;
}

void loginGuard::right(const std::string& ip) { fails_.erase(ip); }

bool loginGuard::wrongPIN(Clock::time_point now) {
  age(now);
  pins_.push_back(now);
  if (pins_.size() < static_cast<std::size_t>(r_.pcPins)) return false;
  pins_.clear();
  return true;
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
