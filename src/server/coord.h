#pragma once
// The coordination service under PREFIX/coord: nodes register with a
// network key from the account service and then prove themselves with a
// node token; they find peers by name or key (which puts each into the
// other's set), learn of changes through a long-poll, report endpoints and
// reach peers without a direct path through the packet relay (a WebSocket
// on the same listener). See README's "The coordination service".
//
// Several instances may share one PostgreSQL database: they tell each other
// through LISTEN/NOTIFY whose polls to answer again, and hand relay frames
// for a node connected elsewhere to that instance the same way.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/front.h"
#include "server/limits.h"
#include "server/store.h"
#include "server/util.h"

namespace yarvo::server {

struct coordTiming {
  std::chrono::milliseconds poll{25000};             // a long-poll answers by then
  std::chrono::milliseconds online{60000};           // online after the last poll
  std::chrono::milliseconds peerIdle{10 * 60 * 1000};  // a pair without lookups or relayed traffic
  std::chrono::milliseconds sweep{10000};            // how often offline nodes and idle pairs are found
  std::chrono::milliseconds limitWindow{60000};
  std::chrono::milliseconds ping{20000};             // relay keep-alive
  std::chrono::milliseconds touch{30000};            // relayed pairs are refreshed in the database this often
  std::chrono::milliseconds relayWrite{10000};       // a relay write that makes no progress ends its connection
  std::chrono::milliseconds unconfirmed{60000};      // a looked-up pair no handshake followed
  std::chrono::milliseconds addrHold{30LL * 24 * 3600 * 1000};  // a removed node's address waits for its name
  std::chrono::milliseconds newKeyWindow{3600 * 1000};
};

struct coordLimits {
  int lookups = 60;              // per node per window
  int accountLookups = 300;      // per account (all its nodes) per window
  int registers = 120;           // per address per window
  int nodesPerAccount = 100;
  int newKeysPerAccount = 20;    // node keys an account may bring per newKeyWindow
  int addrCandidates = 16;       // random address indexes a registration tries
  std::int64_t addrPool = std::int64_t{1} << 22;  // address indexes in use (tests make it small)
  std::int64_t relayBytesPerSecond = 4 << 20;  // per node; beyond, frames are dropped
  int relayFramesPerSecond = 4000;
  std::size_t relayQueue = 512;                // frames waiting for a slow receiver
  std::size_t relayQueueBytes = 1 << 20;       // and their bytes; beyond either, the oldest go
  int relaySocketBuffer = 0;                   // SO_SNDBUF of relay connections; 0: the system's (tests)
};

// What one relay connection holds for its receiver.
struct relayQueueInfo {
  std::string key;
  std::size_t bytes = 0, frames = 0;
  std::size_t peakBytes = 0;  // the most it ever held
  std::uint64_t dropped = 0;
};

struct coordConfig {
  std::string prefix = "/r";
  std::string relayName = "yarvo";
  std::vector<std::string> stun;  // "host:port" the nodes ask
  std::vector<cidr> trusted;
  std::string pgURL;  // set when the store is PostgreSQL: instances talk through it
  coordTiming t;
  coordLimits limits;
  std::function<std::int64_t()> now = wallMillis;
};

class coordService {
 public:
  coordService(coordConfig c, std::shared_ptr<Store> s);
  ~coordService();
  // Reads the stored prefix and starts the sweeper and, on PostgreSQL, the
  // listener. Call once before serving.
  Error start(Executor ex);
  // Ends polls and relay connections.
  void stop();
  // After stop: blocks until every relay connection has ended (its last
  // database write included) or the limit passes; true when they have.
  bool drain(std::chrono::milliseconds limit);
  awaitable<std::optional<httpReply>> handle(const httpRequest& req, const std::string& peer);
  // The relay's WebSocket, for the front.
  wsHandler relay();
  // For tests and the operator: every relay connection's queue here, and
  // how many address indexes registrations have tried since start.
  std::vector<relayQueueInfo> relayQueues() const;
  // Nodes whose records are gone (their account ended): their relay
  // connections here end and their polls here answer now.
  void dropNodes(const std::vector<std::string>& keys);
  std::uint64_t addressCandidates() const;
  struct state;

 private:
  std::shared_ptr<state> st_;
};

// "yarvo-" and nine digits, any case; lower-cased, or empty when not.
std::string canonicalName(const std::string& name);
// An ID of nine digits as "123 456 789".
std::string groupedID(const std::string& hostName);

}  // namespace yarvo::server
