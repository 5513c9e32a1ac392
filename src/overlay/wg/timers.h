#pragma once
// Every timer of the protocol, as pure decisions over one peer's times, so
// each rule can be tested case by case without a clock. The device ticks a
// peer every WgTimings::tick and does what decideTimers() asks.
#include <chrono>
#include <cstdint>
#include <optional>

#include "task/task.h"

namespace yarvo::overlay {

using namespace std::chrono_literals;

struct WgTimings {
  Clock::duration rekeyAfterTime = 120s;
  Clock::duration rejectAfterTime = 180s;
  Clock::duration rekeyAttemptTime = 90s;
  Clock::duration rekeyTimeout = 5s;
  Clock::duration rekeyJitterMax = 333ms;
  Clock::duration keepaliveTimeout = 10s;
  Clock::duration cookieSecretLifetime = 120s;
  // A received cookie is used a little less long than the sender keeps it.
  Clock::duration cookieLifetime = 115s;
  Clock::duration tick = 100ms;
  std::uint64_t rekeyAfterMessages = std::uint64_t(1) << 60;
  std::uint64_t rejectAfterMessages = ~std::uint64_t(0) - (std::uint64_t(1) << 13);
  // Initiations taken per second from one source address, and the burst.
  double initiationsPerSecond = 20;
  double initiationBurst = 5;
  // More handshake messages than this in one second puts us under load.
  unsigned underLoadPerSecond = 1000;
};

// What the tick needs to know of a peer; absent times mean "never".
struct PeerTimes {
  // A handshake attempt is running: first and latest initiation of it.
  std::optional<Clock::time_point> attemptStarted, lastInitiation;
  Clock::duration jitter{};  // this retry's share of rekeyJitterMax
  // Data sent and nothing received since (the first such send).
  std::optional<Clock::time_point> sentUnanswered;
  // Data received and nothing sent since (the first such receive).
  std::optional<Clock::time_point> receivedUnanswered;
  std::optional<Clock::time_point> lastSent;
  Clock::duration persistentKeepalive{};  // zero: off
  // The newest session key's birth, while any key is kept.
  std::optional<Clock::time_point> newestKey;
};

struct TimerActions {
  bool sendInitiation = false;
  bool giveUp = false;         // stop retrying; drop the packets waiting for a key
  bool sendKeepalive = false;
  bool zeroAllKeys = false;
};

TimerActions decideTimers(const PeerTimes& t, Clock::time_point now, const WgTimings& w);

// The key-age and message-count rules, applied when sending and receiving
// with the current key.
struct KeyUse {
  Clock::time_point created;
  std::uint64_t sendCounter = 0;
  bool weInitiated = false;
};
bool keyUsable(const KeyUse& k, Clock::time_point now, const WgTimings& w);
bool rekeyOnSend(const KeyUse& k, Clock::time_point now, const WgTimings& w);
bool rekeyOnReceive(const KeyUse& k, Clock::time_point now, const WgTimings& w);

}  // namespace yarvo::overlay
