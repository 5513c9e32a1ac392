#pragma once
// The public relay: a PC registers a room over a WebSocket at
// PREFIX/host/ROOM, and every phone connection that reaches PREFIX/p/ROOM/
// becomes one yamux stream to it (we are the yamux client; the PC opens
// nothing). See README's server section for the rules a room follows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/front.h"
#include "server/limits.h"
#include "server/room_domain.h"
#include "server/relay_rooms.h"
#include "server/store.h"

namespace yarvo::server {

struct relayTiming {
  // A phone connection waiting for the first byte of its next request head,
  // from the last byte either way; an upgraded one has no such limit (the
  // PC pings it).
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds head{10000};     // a whole head, from its first byte (the front's for the first)
  std::chrono::milliseconds bodyGap{10000};  // a request body's next byte
  std::chrono::milliseconds rateUnit{60000};  // the unit of limits.bodyRate
  std::chrono::milliseconds body{30000};  // a write to the phone; the PC's last answer after the phone's end
  std::chrono::milliseconds keepAlive{20000};  // yamux pings towards the PC
  std::chrono::milliseconds open{15000};       // the PC's answer to a new stream
};

struct relayLimits {
  std::size_t streamsPerRoom = 256;  // the PC's accept backlog
  std::size_t keptStreams = 128;     // of those, kept for requests with the phone's token or device cookie
  std::size_t groupStreams = 16;     // one address group's share of a room
  std::size_t blockStreams = 64;     // one IPv4 /16 or IPv6 /48's share of a room's other streams
  int connsPerAddress = 64;          // open phone connections per address group
  std::uint64_t bodyFree = 16 * 1024;  // body bytes before the rate rule starts
  std::uint64_t bodyRate = 64 * 1024;  // bytes per timing.rateUnit on average after them
  std::size_t headMax = 16 * 1024;
  std::size_t messageMax = 4 << 20;  // one WebSocket message from the PC
};

struct relayConfig {
  std::string prefix = "/r";
  std::vector<std::string> keys;  // relay keys, as the -relay-keys file lists them
  std::vector<cidr> trusted;
  // With a domain, each room has an origin of its own and /r/p/ROOM/
  // redirects there; without one, only relay keys may register rooms.
  roomDomain origin;
  relayTiming t;
  relayLimits limits;
  roomRules rooms;
};

// One key a line; blank lines and lines starting with "#" are skipped.
Result<std::vector<std::string>> readRelayKeys(const std::string& path);

class relayService {
 public:
  relayService(relayConfig c, std::shared_ptr<Store> s);
  ~relayService();
  wsHandler host();     // PREFIX/host/ROOM
  rawHandler phones();  // PREFIX/p/..., and every ROOM.DOMAIN
  // Ends every room's session; phones then get the unreachable page.
  void stop();
  // After stop: blocks until every PC's and phone's connection has ended
  // (they use the front's sockets); true when none is left.
  bool drain(std::chrono::milliseconds limit);
  // Ends the sessions of the rooms `owner` ("acct:ID") has online here.
  void dropOwner(const std::string& owner);
  std::size_t rooms() const;  // rooms with a PC online here
  int connections() const;    // PCs' and phones' connections being served
  // Tells the store the rooms online here are in use, then tombstones or
  // deletes the rooms nobody registered within rooms.unused before now.
  // Blocks (the store); the number of rooms swept.
  Result<std::int64_t> sweepRooms(std::int64_t now);
  struct state;

 private:
  std::shared_ptr<state> st_;
};

// One WebSocket handler for the front from two services' (a's wins).
wsHandler eitherWS(wsHandler a, wsHandler b);

// The page a phone gets for a room whose PC is not online.
std::string unreachablePage();

}  // namespace yarvo::server
