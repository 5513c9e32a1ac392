#pragma once
// The link to the public relay, which lets a phone reach this PC from
// outside the local network. Phone mode starts, replaces and cancels it at
// the points where the relay belongs; until the relay link is built, a
// start makes no link and phone mode reports it offline.
#include <chrono>
#include <memory>
#include <string>

namespace yarvo {

class relayLink {
 public:
  virtual ~relayLink() = default;
  // Final: ends the retry loop and a running session. Never waits.
  virtual void cancel() = 0;
  struct status {
    std::string state = "offline";  // "connecting", "online" or "offline"
    std::string err;
  };
  virtual status get() = 0;
  // The public link of the room ("https://.../p/ROOM/").
  virtual std::string publicURL() = 0;
};

class phoneMode;

// The relay link's waits, shortened by tests.
struct relayTiming {
  std::chrono::milliseconds firstWait{1000}, longestWait{30000};
  std::chrono::milliseconds longSession{30000};  // online longer: the wait starts again
  std::chrono::milliseconds dial{15000};          // dialling and the WebSocket handshake
  std::chrono::milliseconds header{15000};        // a relayed request's header
  std::chrono::milliseconds wsPing{20000};        // on a quiet relayed "/pws"
};

// Starts a link for the room (a fresh one when empty). Called with phone
// mode's lock held; returns at once.
std::shared_ptr<relayLink> startRelay(phoneMode& pm, const std::string& room);

}  // namespace yarvo
