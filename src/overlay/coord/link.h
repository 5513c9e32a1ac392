#pragma once
// The node's link when a coordination service runs it: the WireGuard device
// on the node's paths (paths/magic_bind.h), and the tasks that talk to the
// service: registration, the long-poll that brings the peers, endpoint
// reports, lookups, and the relay connection.
//
// Threads: every task and every touch of the device, the bind and the peer
// table runs on the link's executor (one thread). What other threads read
// (peers(), backendState()) comes from snapshots under mu_.
#include <map>
#include <memory>
#include <mutex>

#include "overlay/coord/api.h"
#include "overlay/coord/node.h"
#include "overlay/paths/magic_bind.h"
#include "overlay/wg/device.h"

namespace yarvo::overlay {

struct coordPeerState {
  coordPeer info;
  Clock::time_point wanted;  // added, looked up or changed
};

class coordLink final : public nodeLink, public std::enable_shared_from_this<coordLink> {
 public:
  explicit coordLink(coordNodeConfig c);
  ~coordLink() override;

  Error start(const SecretKey& key, const std::vector<nodePeerConfig>& peers,
              std::function<void(std::vector<std::uint8_t>)> deliver) override;
  void send(std::span<const std::uint8_t> packet) override;
  std::vector<linkPeer> peers() override;
  void close() override;

  bool coordinated() const override { return true; }
  void onAddresses(std::function<void(asio::ip::address_v4, asio::ip::address_v6)> f) override;
  awaitable<Error> up(Clock::time_point deadline) override;
  std::string backendState() override;
  awaitable<Error> lookup(std::string hostName, Clock::time_point deadline) override;
  awaitable<Error> deregister(Clock::time_point deadline) override;

  // For tests.
  std::shared_ptr<magicBind> bind() const;
  std::shared_ptr<wgDevice> device() const;
  // Every task of the link has ended (after close).
  bool settled() const { return !st_ || st_.use_count() == 1; }

  // The state the link's tasks share; on the executor only.
  struct State;

 private:
  coordNodeConfig cfg_;
  std::shared_ptr<State> st_;
  std::function<void(asio::ip::address_v4, asio::ip::address_v6)> addresses_;
};

// The link's tasks (link.cpp, link_poll.cpp); on the executor.
namespace coordtask {
awaitable<Error> registerUntil(std::shared_ptr<coordLink::State> st, Clock::time_point deadline);
awaitable<void> pollLoop(std::shared_ptr<coordLink::State> st);
awaitable<void> endpointLoop(std::shared_ptr<coordLink::State> st);
void applyPeer(coordLink::State& st, const coordPeer& p);
void dropPeer(coordLink::State& st, const Key32& key);
void unknownPeer(std::shared_ptr<coordLink::State> st, const Key32& key, const Endpoint& from);
void publish(coordLink::State& st);
}  // namespace coordtask

}  // namespace yarvo::overlay
