#include "server/relay_limits.h"

#include <algorithm>

#include "server/head_text.h"
#include "server/relay_service.h"

namespace yarvo::server {

namespace {

using headText::control;
using headText::iequals;
using headText::tokenChar;
using headText::trim;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool carriesPhoneCredential(std::string_view target, std::string_view cookies) {
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (pair.size() > 2 && pair.substr(0, 2) == "t=") return true;
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  while (!cookies.empty()) {
    auto semi = cookies.find(';');
    std::string_view c = trim(cookies.substr(0, semi));
    if (c.size() > kDeviceCookie.size() + 1 && c.substr(0, kDeviceCookie.size()) == kDeviceCookie &&
        c[kDeviceCookie.size()] == '=')
      return true;
    if (semi == std::string_view::npos) break;
    cookies.remove_prefix(semi + 1);
  }
  return false;
}

streamTicket roomStreams::take(const relayLimits& l, const std::string& room, const std::string& group,
                               const std::string& block, bool credential) {
  streamTicket t;
  std::lock_guard lk(mu_);
  auto& u = rooms_[room];
  std::size_t openMax = l.streamsPerRoom > l.keptStreams ? l.streamsPerRoom - l.keptStreams : 0;
  auto g = u.groups.find(group);
  auto b = u.blocks.find(block);
  if (u.open + u.kept >= l.streamsPerRoom || (!credential && u.open >= openMax)) t.refused = "relay-room-streams";
  else if (g != u.groups.end() && g->second >= l.groupStreams) t.refused = "relay-group-streams";
  else if (!credential && b != u.blocks.end() && b->second >= l.blockStreams) t.refused = "relay-block-streams";
  if (!t.refused.empty()) {
    if (u.open + u.kept == 0) rooms_.erase(room);
    return t;
  }
  t.kept = credential;
  t.room = room;
  t.group = group;
  t.block = block;
  u.groups[group]++;
  if (credential) {
    u.kept++;
  } else {
    u.open++;
    u.blocks[block]++;
  }
  return t;
}

void roomStreams::give(const streamTicket& t) {
  if (t.room.empty()) return;
  std::lock_guard lk(mu_);
  auto it = rooms_.find(t.room);
  if (it == rooms_.end()) return;
  auto& u = it->second;
  auto drop = [](std::map<std::string, std::size_t>& m, const std::string& k) {
    auto i = m.find(k);
    if (i != m.end() && --i->second == 0) m.erase(i);
  };
  drop(u.groups, t.group);
  if (t.kept) {
    u.kept--;
  } else {
    u.open--;
    drop(u.blocks, t.block);
  }
  if (u.open + u.kept == 0) rooms_.erase(it);
}

std::size_t roomStreams::held(const std::string& room) const {
  std::lock_guard lk(mu_);
  auto it = rooms_.find(room);
  return it == rooms_.end() ? 0 : it->second.open + it->second.kept;
}

bool cleanLine(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::optional<std::uint64_t> chunkSize(std::string_view line) {
  if (!cleanLine(line)) return std::nullopt;
  std::size_t digits = 0;
  std::uint64_t n = 0;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    if (digits == 16) return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(hexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view rest = trim(line.substr(digits));
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  if (rest.empty() && digits != line.size()) return std::nullopt;  // blanks after the size alone
  return n;
}

void bodyClock::begin(Clock::time_point now) {
  bytes = 0;
  rateStart = now;
}

void bodyClock::count(std::uint64_t n, Clock::time_point now) {
  bool before = bytes < free;
  bytes += n;
  if (before && bytes >= free) rateStart = now;
}

void bodyClock::pausedFor(Clock::duration d) {
  if (bytes >= free) rateStart += d;
}

std::pair<Clock::time_point, const char*> bodyClock::deadline(Clock::time_point now) const {
  auto gapEnd = now + gap;
  if (bytes < free || rate == 0) return {gapEnd, "relay-body-gap"};
  // Each byte past the first `free` buys unit/rate of time, with `free`
  // bytes (at least a gap's worth) of slack so the rule does not bite the
  // moment it starts.
  long double unitNs = static_cast<long double>(std::chrono::duration_cast<std::chrono::nanoseconds>(unit).count());
  long double per = unitNs / static_cast<long double>(rate);
  long double gapBytes = static_cast<long double>(std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count()) / per;
  long double slack = std::max(static_cast<long double>(free), gapBytes);
  long double credit = (static_cast<long double>(bytes - free) + slack) * per;
  auto rateEnd = rateStart + std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<long double>(credit, 1e18L)));
  return rateEnd < gapEnd ? std::pair{rateEnd, "relay-body-rate"} : std::pair{gapEnd, "relay-body-gap"};
}

}  // namespace yarvo::server
