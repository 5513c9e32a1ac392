#pragma once
// The link to the public relay, which lets a phone reach this PC from
// outside the local network. Phone mode starts, replaces and cancels it at
// the points where the relay belongs. Below it, the pieces that stand on
// their own: the public link and how a relayed request's "X-Yarvo-Client"
// becomes the remote address the handler sees.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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
  // The public link of the room: the one the relay gave at registration
  // ("https://ROOM.DOMAIN/"), or else the one made from the relay's URL
  // ("https://.../p/ROOM/").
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
// mode's lock held; returns at once. A fresh room is registered with
// "X-Yarvo-Room: fresh", so the relay lets the name go when the link ends;
// a room without it (a phone password's) stays this PC's.
std::shared_ptr<relayLink> startRelay(phoneMode& pm, const std::string& room);

// The relay base URL is phoneDeps' relay (the account's relayURL of the
// settings, account/account.h), read once per link, and
// a fresh room is newRoomName() (app/secret.h): 16 random bytes in
// lower-case Base32, 26 characters of a-z and 2-7.
// base with "wss://" made "https://" (or "ws://" "http://") + "/p/" + room + "/".
std::string relayPublicURL(std::string base, std::string_view room);
// The remote address for the handler: "ip:0" for IPv4, "[ip]:0" for IPv6,
// else "relay:0", from the header's text trimmed of white space.
std::string relayRemote(std::string_view clientHeader);

}  // namespace yarvo
