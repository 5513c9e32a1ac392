#pragma once
// The node's connection to the packet relay: one WebSocket to
// "<prefix>/coord/relay" on yarvo-server, authenticated with the node token,
// kept open and dialled again with back-off whenever it drops.
//
// Threads: everything runs on the executor given (the device's); send() and
// the receiver are used there only. A frame that does not fit the outgoing
// queue is dropped, as a full socket drops a datagram.
#include <functional>
#include <memory>
#include <string>

#include "overlay/coord/api.h"
#include "overlay/paths/disco.h"

namespace yarvo::overlay {

struct relayTiming {
  Clock::duration retryMin = std::chrono::milliseconds(500);
  Clock::duration retryMax = std::chrono::seconds(10);
  Clock::duration connect = std::chrono::seconds(10);
  Clock::duration keepalive = std::chrono::seconds(20);
};

class relayClient : public std::enable_shared_from_this<relayClient> {
 public:
  using Receiver = std::function<void(const Key32& from, Bytes payload)>;
  relayClient(Executor ex, coordURL base, relayTiming t);
  ~relayClient();

  // The token to dial with; a new one also ends the connection that used the
  // old one, so it comes back under the new one.
  void setToken(std::string token);
  void start(Receiver r);
  bool send(const Key32& to, Bytes payload);
  bool connected() const { return connected_; }
  void close();

  struct State;

 private:
  std::shared_ptr<State> st_;
  bool connected_ = false;
  friend awaitable<void> relayLoop(std::shared_ptr<relayClient> self);
  friend awaitable<void> relayOnce(std::shared_ptr<relayClient> self);
};

}  // namespace yarvo::overlay
