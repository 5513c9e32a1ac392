#include "proto/pinger.h"

#include <algorithm>

#include "proto/conn.h"
#include "proto/messages.h"

namespace yarvo {

awaitable<void> pinger(std::shared_ptr<conn> k, Clock::duration every) {
  while (!co_await sleepOr(every, k->Done())) {
    if (co_await k->Send(msgPing, std::string_view{})) break;
  }
}

Clock::duration liveClock::lostAfter() const { return std::max(t_.lost, rtt_ * t_.lostTrips); }

liveClock::step liveClock::due(Clock::time_point lastIn, Clock::time_point now) const {
  auto gone = lastIn + lostAfter();
  if (now >= gone) return {act::lost, {}};
  bool asking = pingAt_ != Clock::time_point{};
  if (!asking) {
    auto ask = lastIn + t_.quiet;
    if (now >= ask) return {act::ping, {}};
    return {act::wait, std::min(ask, gone)};
  }
  return {act::wait, gone};
}

void liveClock::pinged(Clock::time_point at) {
  if (pingAt_ == Clock::time_point{}) pingAt_ = at;
}

void liveClock::ponged(Clock::time_point at) {
  if (pingAt_ == Clock::time_point{}) return;
  rtt_ = std::max(Clock::duration::zero(), at - pingAt_);
  pingAt_ = {};
}

namespace {
awaitable<void> sendEmpty(std::shared_ptr<conn> k, std::uint8_t kind) { (void)co_await k->Send(kind, std::string_view{}); }
}  // namespace

keepAlive::keepAlive(std::shared_ptr<conn> k, liveTiming t)
    : k_(std::move(k)), clock_(t), wake_(k_->stream().executor(), 1) {}

bool keepAlive::onFrame(std::uint8_t kind) {
  if (kind == msgPing) {
    // Sent on its own task: a reader that waited for room in a full queue
    // would stop reading, and what it does not read does not count as come.
    spawnDetached(k_->stream().executor(), sendEmpty(k_, msgPong));
    return true;
  }
  if (kind == msgPong) {
    {
      std::lock_guard lk(mu_);
      clock_.ponged(Clock::now());
    }
    wake_.trySend(1);
    return true;
  }
  return false;
}

Clock::duration keepAlive::roundTrip() {
  std::lock_guard lk(mu_);
  return clock_.roundTrip();
}

awaitable<void> keepAlive::watch(std::shared_ptr<keepAlive> self) {
  keepAlive& me = *self;
  // The session may begin long after the last arrival (a host's user took
  // time to accept): the silence counts from here.
  const auto start = Clock::now();
  for (;;) {
    auto now = Clock::now();
    liveClock::step s;
    {
      std::lock_guard lk(me.mu_);
      s = me.clock_.due(std::max(start, me.k_->lastArrival()), now);
      if (s.what == liveClock::act::ping) me.clock_.pinged(now);
    }
    if (s.what == liveClock::act::lost) {
      me.k_->Close(Error::of(kPeerSilent, errKind::timeout));
      co_return;
    }
    if (s.what == liveClock::act::ping) {
      // Not waited for: behind a full queue the watch must still see the end.
      spawnDetached(me.k_->stream().executor(), sendEmpty(me.k_, msgPing));
      continue;
    }
    auto r = co_await receiveOrFor(me.wake_, me.k_->Done(), s.next - now);
    if (r.why == Wake::stopped || r.why == Wake::closed) co_return;
  }
}

}  // namespace yarvo
