#pragma once
// The node's paths: the one UdpBind the WireGuard device sends through. The
// device sees each peer at an endpoint of its own that no packet ever goes
// to (a name for the peer, in the discard-only prefix 100::/64); this bind
// sends what goes there to the peer's confirmed direct endpoint or, without
// one, through the packet relay, and hands what comes from a peer to the
// device under that same name, whichever way it came.
//
// Path finding: pings (disco.h) go at the same time to every candidate
// endpoint of a peer and through the relay; the first pong that comes back
// directly makes its source the peer's direct endpoint. A direct path with
// no pong and no WireGuard packet back for pathTiming::directTimeout is given
// up for the relay; a relayed peer keeps pinging its candidates, backing off.
// A ping or pong that does not open under the sender's key is ignored, and
// WireGuard datagrams from addresses no ping has proven are dropped.
//
// Threads: everything runs on the executor of the inner bind (the device's);
// paths() and the counters may be read from any thread.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "overlay/coord/node.h"
#include "overlay/paths/disco.h"
#include "overlay/paths/relay_client.h"

namespace yarvo::overlay {

struct magicBindConfig {
  std::shared_ptr<UdpBind> inner;  // the real socket (or a memory link in tests)
  SecretKey privateKey;            // the node's key, for the ping keys
  pathTiming timing;
  std::function<bool(const Endpoint&)> udpAllowed;  // empty: everything
  std::function<void(const std::string&)> log;
};

struct peerPath {
  Key32 key{};
  std::string direct;  // "ip:port" while the direct path answers
  bool relayed = false;
  Clock::time_point lastReceived{};  // a WireGuard packet from the peer, either way
  Clock::time_point lastTraffic{};   // one to or from it
};

struct magicStats {
  std::atomic<std::uint64_t> pingsSent{0}, pongsTaken{0}, discoRejected{0}, unprovenDropped{0};
  std::atomic<std::uint64_t> sentDirect{0}, sentRelay{0}, fallbacks{0};
};

class magicBind final : public UdpBind, public std::enable_shared_from_this<magicBind> {
 public:
  static Result<std::shared_ptr<magicBind>> create(Executor ex, magicBindConfig c);
  ~magicBind() override;

  void start(Receiver r) override;
  void send(const Endpoint& to, std::span<const std::uint8_t> datagram) override;
  void close() override;
  Endpoint localEndpoint() const override;

  // The rest on the executor only.
  // The peer's name for the device (the stranger's it had, if any).
  Endpoint addPeer(const Key32& key, const std::vector<Endpoint>& candidates, std::string name = {});
  void setCandidates(const Key32& key, const std::vector<Endpoint>& candidates);
  void removePeer(const Key32& key);
  void setRelay(std::shared_ptr<relayClient> relay);
  void relayReceived(const Key32& from, Bytes payload);
  // The key behind the name of a node that is not a peer yet but sent us a
  // WireGuard packet through the relay (the relay vouches for its key).
  std::optional<Key32> strangerAt(const Endpoint& name) const;
  // Hands the device again the initiation that key's stranger sent, now that
  // it is a peer.
  void replayHeld(const Key32& key);
  // One binding request; answer gets what the server saw (once, if ever).
  void stun(const Endpoint& server, std::function<void(Endpoint)> answer);

  std::vector<peerPath> paths() const;
  const magicStats& stats() const { return stats_; }

  struct Peer;

 private:
  magicBind(Executor ex, magicBindConfig c);
  void receiveUdp(const Endpoint& from, std::span<std::uint8_t> d);
  void handleDisco(Peer& p, Bytes d, const std::optional<Endpoint>& from);
  void prove(Peer& p, const Endpoint& from);
  void ping(Peer& p, const std::optional<Endpoint>& to, Clock::time_point now);
  void sendDirect(const Endpoint& to, Bytes d);
  void tick();
  void publish();
  Peer* byName(const Endpoint& name);
  Peer* byKey(const Key32& key);

  Executor ex_;
  magicBindConfig cfg_;
  PrivateKey key_;
  Receiver recv_;
  asio::steady_timer timer_;
  std::shared_ptr<relayClient> relay_;
  std::map<Key32, std::unique_ptr<Peer>> peers_;  // peers and strangers
  std::map<Endpoint, Peer*> names_, proven_;
  struct pendingPing {
    Key32 key{};
    std::optional<Endpoint> to;  // nullopt: through the relay
    Clock::time_point sent;
  };
  std::map<TxId, pendingPing> pings_;
  std::map<TxId, std::pair<Clock::time_point, std::function<void(Endpoint)>>> stuns_;
  std::uint32_t nextName_ = 1;
  bool closed_ = false;
  magicStats stats_;
  mutable std::mutex pathMu_;
  std::vector<peerPath> paths_;  // pathMu_
};

}  // namespace yarvo::overlay
