#pragma once
// tsNet: the Yarvo network proper. An overlay node registered with the
// coordination service under "yarvo-" + this PC's ID, wrapped behind the
// network seam: it keeps retrying until the node is up, folds the node's
// state into a status line every few seconds, finds a peer by ID, dials it
// on the session port and says whether a peer is reached directly or
// through the relay.
//
// Made only by the account code once a network key is at hand, which then
// opens its listener and runs the host's accept loop on it until done()
// fires. A stopped tsNet is never restarted: going online again makes a
// new one. Safe for concurrent use; mu_ guards only its own fields, and is
// never held across a call into the node.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "network/network.h"
#include "overlay/coord/node.h"
#include "overlay/node.h"

namespace yarvo {

inline constexpr std::uint16_t kSessionPort = 7400;
inline constexpr const char* kNamePrefix = "yarvo-";

inline constexpr const char* kNetConnecting = "Connecting to Yarvo network...";
inline constexpr const char* kNetRetrying = "Offline - retrying (check internet)";
inline constexpr const char* kNetOnline = "Online";
inline constexpr const char* kNetReconnecting = "Reconnecting...";
inline constexpr const char* kNetRemoved =
    "This PC was removed from your account on another PC. Sign in again to add it back.";
inline constexpr const char* kDialOffline = "you are offline - wait until the status shows Online";

// An overlay node as acctNet holds it: a network that can be stopped, and
// that can give its name back before it is (at sign-out).
class overlayNode : public network {
 public:
  virtual bool stopped() = 0;
  virtual void close() = 0;
  // Releases the registration; bounded by the node. Nothing to do by default.
  virtual awaitable<void> leave() { co_return; }
};

// What tsNet asks of the node; every call may overlap with the others.
class tsNode {
 public:
  virtual ~tsNode() = default;
  virtual awaitable<Error> Up(Clock::time_point deadline) = 0;
  virtual Error Start() = 0;
  virtual awaitable<Result<nodeStatus>> Status(Clock::time_point deadline) = 0;
  // Asks the service about a host name so that a later status lists it.
  virtual awaitable<void> Lookup(std::string hostName) = 0;
  virtual Result<ListenerPtr> Listen(std::uint16_t port) = 0;
  virtual awaitable<Result<StreamPtr>> Dial(std::string addrPort, Clock::time_point deadline, Signal* cancel) = 0;
  virtual awaitable<void> Deregister() = 0;
  virtual void Close() = 0;
};

struct tsTiming {
  Clock::duration up = std::chrono::seconds(60);         // one bring-up attempt
  Clock::duration retry = std::chrono::seconds(5);       // after a failed one
  Clock::duration watch = std::chrono::seconds(5);       // between status folds
  Clock::duration watchQuery = std::chrono::seconds(4);  // one fold's status query
  Clock::duration round = std::chrono::milliseconds(1500);  // between Dial's rounds
  Clock::duration pathQuery = std::chrono::seconds(2);   // Path's status query
};

struct tsConfig {
  std::string dataDir;     // the node keeps its state in dataDir + "/net"
  std::string id;          // this PC's ID; the host name is "yarvo-" + id
  std::string controlURL;  // the coordination service's base URL
  std::string authKey;     // the network key from the account server
  // Told to the service for the account's list of PCs; the name is read
  // at every registration.
  std::function<std::string()> pcName;
  std::string os;
  // Fetches a new network key when the service calls the old one expired.
  std::function<awaitable<Result<std::string>>()> freshKey;
  tsTiming t;
  coordTiming node;  // the node's own timings; the lab shortens them
  // Tests: which UDP peers the node may talk to (none: all).
  std::function<bool(const overlay::Endpoint&)> udpAllowed;
};

// Builds the node from the state folder, host name, URL and key.
using tsNodeMaker = std::function<std::shared_ptr<tsNode>(Executor ex, const tsConfig& c, const std::string& stateDir,
                                                          const std::string& hostName)>;

class tsNet : public overlayNode, public std::enable_shared_from_this<tsNet> {
 public:
  tsNet(Executor ex, tsConfig c, std::shared_ptr<tsNode> n);
  ~tsNet() override;

  awaitable<Result<StreamPtr>> Dial(std::string id, Clock::time_point deadline, Signal* cancel) override;
  // TCP 7400 on the overlay addresses only.
  Result<ListenerPtr> Listen() override;
  // Waits up to pathQuery for the node; called from the blocking pool.
  std::string Path(const std::string& id) override;
  NetStatus Status() override;
  bool stopped() override;
  void close() override;
  awaitable<void> leave() override;

  // Fires once, at close: the accept loop on the listener ends with it.
  Signal& done() { return done_; }
  const std::string& hostName() const { return hostName_; }

  // A failed Up whose error is errKind::exists goes here before the status
  // shows it; true means the caller takes care of it (a new ID, a new
  // tsNet) and this one stops trying.
  std::function<bool(const Error&)> nameTaken;
  // The account removed this PC from its list (at the bring-up or while
  // online): this tsNet stops, the hook is told once with the sentence.
  std::function<void(const std::string&)> removed;

  // The bring-up task; newTSNet starts it.
  static awaitable<void> up(std::shared_ptr<tsNet> self);

  // The ID of the peer node that has the overlay address addr ("100.77.7.1",
  // an IPv6 one in any spelling); empty when no known peer has it or the
  // tsNet is gone. Bounded by pathQuery. WireGuard only lets a peer's
  // packets in from its own addresses, so this names who really called.
  static awaitable<std::string> idAt(std::weak_ptr<tsNet> self, std::string addr);

 private:
  static awaitable<void> watch(std::shared_ptr<tsNet> self);
  void setLocked(bool ok, std::string text);
  void set(bool ok, std::string text);

  Executor ex_;
  const tsConfig c_;
  const std::string hostName_;
  std::shared_ptr<tsNode> node_;
  Signal done_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  bool ok_ = false;                // mu_
  std::string text_ = kNetConnecting;  // mu_
  std::weak_ptr<Listener> listener_;   // mu_; closed first when the node leaves
};

// A node of the overlay seen through tsNode.
std::shared_ptr<tsNode> wrapNode(std::shared_ptr<node> n);
// The node of the overlay with its coordination client, as tsNet uses it.
std::shared_ptr<tsNode> newCoordTSNode(Executor ex, const tsConfig& c, const std::string& stateDir,
                                       const std::string& hostName);

// Makes the tsNet and starts its bring-up before the node is up; make
// builds its node (newCoordTSNode in the program).
std::shared_ptr<tsNet> newTSNet(Executor ex, tsConfig c, const tsNodeMaker& make,
                                std::function<bool(const Error&)> nameTaken = {},
                                std::function<void(const std::string&)> removed = {});

// The dial errors, with the ID in groups of three when it has nine characters.
std::string dialOfflineText(const std::string& id);
std::string dialNotFoundText(const std::string& id);

}  // namespace yarvo
