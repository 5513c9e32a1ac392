#include "host/guard.h"

#include <algorithm>

namespace yarvo {

namespace {
// Checks are throttled long before this; it only bounds a misconfigured rule.
constexpr std::size_t kMaxWrongs = 4096;
}  // namespace

void passGuard::age(Clock::time_point now) {
  while (!wrongs_.empty() && now - wrongs_.front().at >= r_.pcWindow) wrongs_.pop_front();
  if (limited_ && now - lastWrong_ >= r_.pcWindow) limited_ = false;
}

failInfo* passGuard::entry(const std::string& addr, Clock::time_point now) {
  if (auto it = fails_.find(addr); it != fails_.end()) return &it->second;
  if (fails_.size() >= r_.maxAddrs) {
    // A locked-out entry is what holds an attacker back and a checked one
    // has a check to report: neither may go. Among the rest the stalest goes.
    auto victim = fails_.end();
    for (auto it = fails_.begin(); it != fails_.end(); ++it) {
      const auto& fi = it->second;
      if (fi.until > now || fi.checking) continue;
      if (victim == fails_.end() || fi.last < victim->second.last) victim = it;
    }
    if (victim == fails_.end()) return nullptr;
    fails_.erase(victim);
  }
  return &fails_[addr];
}

passGate passGuard::begin(const std::string& addr, Clock::time_point now) {
  age(now);
  if (auto it = fails_.find(addr); it != fails_.end()) {
    if (it->second.until > now) return passGate::lockedOut;
    if (it->second.checking) return passGate::wait;
  }
  // Checks still running count as wrong ones here: otherwise a crowd that
  // arrives at once would all be checked before the first result is in.
  bool crowded = limited_ || wrongs_.size() + static_cast<std::size_t>(inFlight_) >= static_cast<std::size_t>(r_.pcAfter);
  if (crowded && lastCheck_ != Clock::time_point{} && now - lastCheck_ < r_.pcEvery) return passGate::lockedOut;
  failInfo* fi = entry(addr, now);
  // No room to count it means no check: an attempt we cannot count is one
  // the lock-out could not stop.
  if (!fi) return passGate::lockedOut;
  fi->last = now;
  if (++fi->n >= r_.lockoutAfter) {
    // Set now, not after the check: this attempt is still checked and
    // answered, the ones behind it are not.
    fi->n = 0;
    fi->until = now + r_.lockout;
  }
  fi->checking = true;
  inFlight_++;
  lastCheck_ = now;
  return passGate::check;
}

void passGuard::end(const std::string& addr, bool right, Clock::time_point now) {
  inFlight_ = std::max(0, inFlight_ - 1);
  auto it = fails_.find(addr);
  if (right) {
    if (it != fails_.end()) fails_.erase(it);
    return;
  }
  if (it != fails_.end()) it->second.checking = false;
  age(now);
  wrongs_.push_back({now, addr});
  if (wrongs_.size() > kMaxWrongs) wrongs_.pop_front();
  lastWrong_ = now;
  if (wrongs_.size() >= static_cast<std::size_t>(r_.pcAfter)) limited_ = true;
}

bool passGuard::lockedOut(const std::string& addr, Clock::time_point now) const {
  auto it = fails_.find(addr);
  return it != fails_.end() && it->second.until > now;
}

bool passGuard::promptAllowed(const std::string& addr, Clock::time_point now) {
  auto it = fails_.find(addr);
  if (it == fails_.end()) return true;
  auto& p = it->second.prompts;
  while (!p.empty() && now - p.front() >= r_.promptWindow) p.pop_front();
  return p.size() < static_cast<std::size_t>(r_.promptsPerAddr);
}

void passGuard::promptFailed(const std::string& addr, Clock::time_point now) {
  failInfo* fi = entry(addr, now);
  if (!fi) return;
  fi->last = now;
  fi->prompts.push_back(now);
  while (fi->prompts.size() > static_cast<std::size_t>(std::max(r_.promptsPerAddr, 1))) fi->prompts.pop_front();
}

std::optional<guessView> passGuard::guesses(Clock::time_point now) {
  age(now);
  if (wrongs_.empty()) return std::nullopt;
  guessView v;
  v.n = static_cast<int>(wrongs_.size());
  v.limited = limited_;
  for (auto it = wrongs_.rbegin(); it != wrongs_.rend() && v.addrs.size() < 10; ++it)
    if (std::find(v.addrs.begin(), v.addrs.end(), it->addr) == v.addrs.end()) v.addrs.push_back(it->addr);
  return v;
}

const failInfo* passGuard::find(const std::string& addr) const {
  auto it = fails_.find(addr);
  return it == fails_.end() ? nullptr : &it->second;
}

waitingConns::added waitingConns::add(const std::string& addr, std::uint64_t id) {
  auto& mine = byAddr_[addr];
  if (mine.size() >= perAddr_) return {};
  added out{true, 0};
  if (count_ >= total_) {
    // The address that holds the most gives up its oldest, so one crowded
    // address cannot keep everyone else out.
    auto victim = byAddr_.end();
    for (auto it = byAddr_.begin(); it != byAddr_.end(); ++it) {
      if (it->second.empty()) continue;
      if (victim == byAddr_.end() || it->second.size() > victim->second.size() ||
          (it->second.size() == victim->second.size() && it->second.front() < victim->second.front()))
        victim = it;
    }
    if (victim != byAddr_.end()) {
      out.evicted = victim->second.front();
      victim->second.pop_front();
      count_--;
      if (victim->second.empty() && victim->first != addr) byAddr_.erase(victim);
    }
  }
  byAddr_[addr].push_back(id);
  count_++;
  return out;
}

void waitingConns::remove(const std::string& addr, std::uint64_t id) {
  auto it = byAddr_.find(addr);
  if (it == byAddr_.end()) return;
  auto& q = it->second;
  if (auto pos = std::find(q.begin(), q.end(), id); pos != q.end()) {
    q.erase(pos);
    count_--;
  }
  if (q.empty()) byAddr_.erase(it);
}

}  // namespace yarvo
