#pragma once
// What the paths know of one peer (or of a stranger the relay named).
// Private to magic_bind.cpp and magic_paths.cpp; used on the bind's
// executor only.
#include <vector>

#include "overlay/paths/magic_bind.h"

namespace yarvo::overlay {

struct magicBind::Peer {
  Key32 key{};
  Endpoint name;
  std::string label;  // the host name, for log lines
  SecretKey disco;
  bool stranger = false;
  std::vector<Endpoint> candidates;
  std::vector<Endpoint> proven;  // sources of pings that opened
  std::optional<Endpoint> direct;
  Clock::time_point directHeard{}, lastTraffic{}, lastReceived{}, nextPing{}, lastNudge{};
  Clock::duration backoff{};
  std::vector<std::uint8_t> held;  // a stranger's last initiation
  bool saidRelay = false;
};

}  // namespace yarvo::overlay
