#pragma once
// The node's userspace TCP/IP stack: one copy of lwIP with one point-to-point
// interface, owned by a thread of its own.
//
// Contract:
//  - lwIP is not thread-safe, so only the stack thread touches it. Every
//    other thread talks to the stack through its queue: deliver() hands it a
//    packet, listen()/dial() and the streams' operations post work to it.
//  - Packets the stack sends go to `out`, called on the stack thread with
//    one whole IP packet (IPv4 or IPv6) at a time; it must not block, and
//    must not call back into the stack synchronously (post instead).
//  - Streams are our Stream: one reader and one writer task at a time, close()
//    from anywhere. Their operations complete on the stream's executor (the
//    dialler's, or the place the listener was given).
//  - close() ends the stack: each connection is reset, each listener fails
//    its accepts, pending dials fail, and later calls fail at once. It waits
//    for the stack thread, so it must not be called on that thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "task/error.h"
#include "task/iopool.h"
#include "task/task.h"

namespace yarvo {

struct stackTiming {
  // How often lwIP's timers are looked at, at most. Its TCP timers tick
  // every 25 ms (lwipopts.h); this only bounds how late a new timer is noticed.
  Clock::duration tick = std::chrono::milliseconds(25);
};

struct stackConfig {
  asio::ip::address_v4 addr4;  // the node's overlay IPv4 address
  asio::ip::address_v6 addr6;  // its overlay IPv6 address; unspecified for none
  stackTiming timing;
  // Packets waiting for the stack thread beyond this many are dropped, as a
  // full receive ring drops them; TCP sends them again.
  std::size_t inputQueue = 4096;
};

// The tunnel's MTU: every packet the stack sends fits in it.
inline constexpr std::size_t kStackMTU = 1280;

using packetOut = std::function<void(std::span<const std::uint8_t>)>;

class stack {
 public:
  // Takes a free lwIP copy and starts the stack thread. Fails when every
  // copy linked into the program is in use.
  static Result<std::shared_ptr<stack>> start(stackConfig c, packetOut out);
  virtual ~stack() = default;

  // Queues one IP packet from the tunnel; any thread, never waits. Packets
  // that are not IPv4 or IPv6 or are shorter than their header are dropped
  // by lwIP's own checks.
  virtual void deliver(std::vector<std::uint8_t> packet) = 0;

  // A TCP listener on `port` of the node's overlay addresses. Accepted
  // streams live on place() (default: the accepting task's executor).
  virtual Result<ListenerPtr> listen(std::uint16_t port, ExecutorPicker place = {}) = 0;

  // A TCP stream to addr:port through the stack, given up when the deadline
  // passes or cancel (may be null) fires. The stream lives on the caller's
  // executor.
  virtual awaitable<Result<StreamPtr>> dial(asio::ip::address addr, std::uint16_t port, Clock::time_point deadline,
                                            Signal* cancel) = 0;

  virtual void close() = 0;

  // Gives the interface new addresses (the coordination service assigns
  // them after the stack is up, and listeners may already be open: they
  // listen on every address of the interface). Any thread.
  virtual void setAddresses(asio::ip::address_v4 addr4, asio::ip::address_v6 addr6) = 0;

  // Waits until every packet delivered so far has been through lwIP (for
  // tests and the fuzzer, which must know when a packet's effects are done).
  // Never on the stack thread.
  virtual void settle() = 0;

  // Packets dropped because the input queue was full (for tests and the log).
  virtual std::uint64_t dropped() const = 0;
};

using stackPtr = std::shared_ptr<stack>;

// Whether a packet from the tunnel may be handed to lwIP. lwIP 2.1.3 reads
// some header fields before it checks that they are there (the IPv4 length,
// an IPv6 extension header's length, a TCP option's length), so anything shorter than its headers
// claim stops here. So does what the node has no use for and lwIP would
// act on: IP protocols other than TCP and ICMP, IPv6 extension headers, and
// IPv6 neighbour discovery, which has no meaning on a point-to-point link.
bool stackAdmits(std::span<const std::uint8_t> packet);

// "ip:port", the IPv6 form in brackets.
std::string stackAddrText(const asio::ip::address& a, std::uint16_t port);

}  // namespace yarvo
