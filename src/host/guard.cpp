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

failInfo* failTable::find(const std::string& k) {
  auto it = map_.find(k);
  return it == map_.end() ? nullptr : &it->second.fi;
}

const failInfo* failTable::find(const std::string& k) const {
  auto it = map_.find(k);
  return it == map_.end() ? nullptr : &it->second.fi;
}

void failTable::hold(slot& s) {
  if (s.held) return;
  free_.erase(s.pos);
  s.held = true;
}

void failTable::letGo(const std::string& k, slot& s, bool first) {
  if (!s.held) return;
  s.pos = first ? free_.insert(free_.begin(), k) : free_.insert(free_.end(), k);
  s.held = false;
}

void failTable::release(Clock::time_point now) {
  while (!locks_.empty() && locks_.front().first <= now) {
    auto [until, k] = std::move(locks_.front());
    locks_.pop_front();
    auto it = map_.find(k);
    if (it == map_.end() || it->second.fi.until != until || it->second.fi.checking) continue;
    letGo(k, it->second, true);
  }
}

failInfo* failTable::get(const std::string& k, Clock::time_point now) {
  release(now);
  if (auto it = map_.find(k); it != map_.end()) {
    auto& s = it->second;
    if (!s.held) free_.splice(free_.end(), free_, s.pos);
    s.fi.last = now;
    return &s.fi;
  }
  if (map_.size() >= max_) {
    if (free_.empty()) return nullptr;
    map_.erase(free_.front());
    free_.pop_front();
  }
  auto& s = map_[k];
  s.held = true;
  letGo(k, s, false);
  s.fi.last = now;
  return &s.fi;
}

void failTable::lockOut(const std::string& k, Clock::time_point until) {
  auto it = map_.find(k);
  if (it == map_.end()) return;
  it->second.fi.until = until;
  hold(it->second);
  locks_.emplace_back(until, k);
}

void failTable::setChecking(const std::string& k, bool on, Clock::time_point now) {
  auto it = map_.find(k);
  if (it == map_.end()) return;
  auto& s = it->second;
  s.fi.checking = on;
  if (on) {
    hold(s);
  } else if (s.fi.until <= now) {
    letGo(k, s, false);
  }
}

void failTable::erase(const std::string& k) {
  auto it = map_.find(k);
  if (it == map_.end()) return;
  if (!it->second.held) free_.erase(it->second.pos);
  map_.erase(it);
}

passGate passGuard::begin(const std::string& addr, Clock::time_point now) {
  age(now);
  if (auto* fi = fails_.find(addr)) {
    if (fi->until > now) return passGate::lockedOut;
    if (fi->checking) return passGate::wait;
  }
  // Checks still running count as wrong ones here: otherwise a crowd that
  // arrives at once would all be checked before the first result is in.
  bool crowded = limited_ || wrongs_.size() + static_cast<std::size_t>(inFlight_) >= static_cast<std::size_t>(r_.pcAfter);
  if (crowded && lastCheck_ != Clock::time_point{} && now - lastCheck_ < r_.pcEvery) return passGate::lockedOut;
  failInfo* fi = fails_.get(addr, now);
  // No room to count it means no check: an attempt we cannot count is one
  // the lock-out could not stop.
  if (!fi) return passGate::lockedOut;
  if (++fi->n >= r_.lockoutAfter) {
    // Set now, not after the check: this attempt is still checked and
    // answered, the ones behind it are not.
    fi->n = 0;
    fails_.lockOut(addr, now + r_.lockout);
  }
  fails_.setChecking(addr, true, now);
  inFlight_++;
  lastCheck_ = now;
  return passGate::check;
}

std::string callerWords(const std::string& proven, const std::string& said) {
  // The name is the caller's own choice: no line breaks or other controls
  // get into the sentence around it.
  std::string name;
  for (char c : said) name.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  if (name.find_first_not_of(' ') == std::string::npos) return proven;
  return proven + " (someone calling themselves \"" + name + "\")";
}

void passGuard::end(const std::string& addr, bool right, Clock::time_point now, const std::string& who) {
  inFlight_ = std::max(0, inFlight_ - 1);
  if (right) {
    fails_.erase(addr);
    return;
  }
  fails_.setChecking(addr, false, now);
  age(now);
  wrongs_.push_back({now, addr, who.empty() ? addr : who});
  if (wrongs_.size() > kMaxWrongs) wrongs_.pop_front();
  lastWrong_ = now;
  if (wrongs_.size() >= static_cast<std::size_t>(r_.pcAfter)) limited_ = true;
}

bool passGuard::lockedOut(const std::string& addr, Clock::time_point now) const {
  const failInfo* fi = fails_.find(addr);
  return fi && fi->until > now;
}

bool passGuard::promptAllowed(const std::string& addr, Clock::time_point now) {
  failInfo* fi = fails_.find(addr);
  if (!fi) return true;
  auto& p = fi->prompts;
  while (!p.empty() && now - p.front() >= r_.promptWindow) p.pop_front();
  return p.size() < static_cast<std::size_t>(r_.promptsPerAddr);
}

void passGuard::promptFailed(const std::string& addr, Clock::time_point now) {
  failInfo* fi = fails_.get(addr, now);
  if (!fi) return;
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
  for (auto it = wrongs_.rbegin(); it != wrongs_.rend() && v.from.size() < 10; ++it)
    if (std::find(v.from.begin(), v.from.end(), it->who) == v.from.end()) v.from.push_back(it->who);
  return v;
}

const failInfo* passGuard::find(const std::string& addr) const { return fails_.find(addr); }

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
