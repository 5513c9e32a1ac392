#pragma once
// The overlay node: this PC's identity, its userspace TCP/IP stack and the
// link that carries the stack's packets to the other nodes (the WireGuard
// device in the program, an in-memory link in tests). It offers what the
// network layer relies on: Up, Start, Status, Listen, Dial and Close.
//
// Contract:
//  - Safe for concurrent use: every operation may be called from any task
//    at any time, and none holds the node's lock while it waits.
//  - Start is idempotent and returns the start error, if any; a failed
//    start may be tried again. Listen and Dial start the node when needed.
//  - Close is final: the listeners then fail their accepts, the streams
//    fail, later calls fail with errKind::closed. It waits for the stack
//    thread, so it is never called from the link's send.
//  - The peers come from the configuration, or from the coordination
//    service when the link is a coordinated one (coord/node.h): then the
//    link also gives the node its addresses, its state and its peer list,
//    and Up waits for its registration.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "overlay/wg/crypto.h"
#include "overlay/stack/stack.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo {

struct nodePeerConfig {
  std::string hostName;
  overlay::Key32 publicKey{};
  std::vector<asio::ip::address> addrs;  // overlay addresses, the first one first
  std::string endpoint;                  // "ip:port" of its UDP socket; empty when unknown
};

struct nodeConfig {
  std::string stateDir;  // the data folder's "net"
  std::string hostName;  // "yarvo-" and the PC's ID
  asio::ip::address_v4 addr4;
  asio::ip::address_v6 addr6;
  std::vector<nodePeerConfig> peers;
  stackTiming stack;
};

struct nodePeerStatus {
  std::string hostName;
  std::vector<std::string> addrs;
  bool online = false;
  std::string direct;  // the endpoint packets go to directly; empty when none
  std::string relay;   // the relay that carries them; empty when not relayed
};

struct nodeStatus {
  std::string backendState;  // "NoState", "Running" or "Stopped"
  std::vector<nodePeerStatus> peers;
};

// What the link knows of one peer. A coordinated link also names it.
struct linkPeer {
  overlay::Key32 publicKey{};
  bool online = false;
  std::string direct, relay;
  std::string hostName;
  std::vector<asio::ip::address> addrs;
};

// Carries the stack's packets. send runs on the stack thread and must not
// block; deliver may be called on any thread.
class nodeLink {
 public:
  virtual ~nodeLink() = default;
  virtual Error start(const overlay::SecretKey& key, const std::vector<nodePeerConfig>& peers,
                      std::function<void(std::vector<std::uint8_t>)> deliver) = 0;
  virtual void send(std::span<const std::uint8_t> packet) = 0;
  virtual std::vector<linkPeer> peers() = 0;
  virtual void close() = 0;

  // A link whose peers come from a coordination service rather than the
  // node's configuration. The defaults are a link with static peers.
  virtual bool coordinated() const { return false; }
  // Told the node's overlay addresses whenever the service assigns them;
  // set before start.
  virtual void onAddresses(std::function<void(asio::ip::address_v4, asio::ip::address_v6)>) {}
  // Waits, within the deadline, until the link is registered and running.
  virtual awaitable<Error> up(Clock::time_point deadline);
  // "NoState", "Starting", "Running", "Removed" (the account took this PC
  // off its list) or "Stopped".
  virtual std::string backendState() { return "Running"; }
  virtual awaitable<Error> lookup(std::string hostName, Clock::time_point deadline);
  virtual awaitable<Error> deregister(Clock::time_point deadline);
};

class node {
 public:
  node(nodeConfig c, std::shared_ptr<nodeLink> link);
  ~node();
  node(const node&) = delete;
  node& operator=(const node&) = delete;

  Error Start();
  // Starts the node and returns once it runs, or with the error; bounded by
  // the deadline.
  awaitable<Error> Up(Clock::time_point deadline);
  awaitable<Result<nodeStatus>> Status(Clock::time_point deadline);
  // TCP on the node's overlay addresses only: the stack has no other.
  Result<ListenerPtr> Listen(std::uint16_t port);
  // TCP to "ip:port" ("[v6]:port") of a peer, through the stack.
  awaitable<Result<StreamPtr>> Dial(std::string addrPort, Clock::time_point deadline, Signal* cancel);
  void Close();

  // Asks the coordination service for the peer of that host name, so the
  // next status lists it; bounded. A static node has nothing to ask.
  awaitable<Error> Lookup(std::string hostName);
  // At sign-out, before Close: releases the host name and forgets the node
  // token; bounded.
  awaitable<Error> Deregister();

  // The node's WireGuard public key, once started (zeros before).
  overlay::Key32 publicKey();

 private:
  Result<stackPtr> running();

  nodeConfig cfg_;
  std::shared_ptr<nodeLink> link_;
  std::mutex mu_;  // guards the fields below
  stackPtr stack_;
  overlay::Key32 public_{};
  bool closed_ = false;
};

}  // namespace yarvo
