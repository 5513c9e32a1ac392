#pragma once
// The link to the public relay, which lets a phone reach this PC from
// outside the local network. Phone mode starts, replaces and cancels it at
// the points where the relay belongs; until the relay link is built, a
// start makes no link and phone mode reports it offline.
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

// Starts a link for the room (a fresh one when empty). Called with phone
// mode's lock held; returns at once. None yet: the relay comes later.
inline std::shared_ptr<relayLink> startRelay(phoneMode&, const std::string& /*room*/) { return nullptr; }

}  // namespace yarvo
