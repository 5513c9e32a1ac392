#pragma once
// What the coordinated link's tasks share. Private to link.cpp and
// link_poll.cpp; everything but the views under mu is touched on ex only.
#include "overlay/coord/link.h"
#include "overlay/paths/relay_client.h"

namespace yarvo::overlay {

struct coordLink::State {
  explicit State(const coordNodeConfig& c) : cfg(c), ex(c.ex), stop(c.ex), kick(c.ex, 1) {}

  coordNodeConfig cfg;
  Executor ex;
  coordURL url;
  std::string token, authKey;
  Key32 publicKey{};
  std::shared_ptr<magicBind> bind;
  std::shared_ptr<wgDevice> dev;
  std::shared_ptr<relayClient> relay;
  std::function<void(asio::ip::address_v4, asio::ip::address_v6)> addresses;

  asio::ip::address_v4 addr4;
  asio::ip::address_v6 addr6;
  std::string relayName;
  std::vector<std::string> stun;

  bool registered = false, healthy = false, closed = false, deregistered = false;
  // The account removed this PC from its list: its key is refused for
  // good, so the link stops trying.
  bool removed = false;
  bool registering = false, tasksStarted = false;
  int triedAuth = 0, renewals = 0;
  std::uint64_t generation = 0;  // raised by every registration
  std::shared_ptr<Signal> regDone;
  Signal stop;
  // Wakes the endpoint task: a registration happened, report again.
  Channel<int> kick;

  std::map<Key32, coordPeerState> peers;
  // What the endpoint task told the service last: the list, and each
  // peer's count of completed handshakes.
  std::vector<std::string> endpointsSent;
  std::map<Key32, std::uint64_t> handshakesSent;
  std::set<Key32> asking;  // unknown keys being looked up

  std::mutex mu;  // guards the views
  std::vector<linkPeer> peerView;
  std::string stateView = "Starting";
  std::string relayView;
};

awaitable<Error> lookupKeyOn(std::shared_ptr<coordLink::State> st, Key32 key);

}  // namespace yarvo::overlay
