#pragma once
// The UDP seam under the WireGuard device, after wireguard-go's conn.Bind:
// the device sends datagrams without waiting and gets every datagram that
// arrives through one callback, on the bind's executor.
//
// Contract: start() is called once, before any send(); the receiver runs on
// the executor the bind was made with, one datagram at a time; send() may be
// called from that executor only and never blocks (a full socket drops, as
// UDP may); after close() nothing more is delivered and sends are dropped.
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "task/error.h"
#include "task/task.h"

namespace yarvo::overlay {

using Endpoint = asio::ip::udp::endpoint;

class UdpBind {
 public:
  using Receiver = std::function<void(const Endpoint& from, std::span<std::uint8_t> datagram)>;
  virtual ~UdpBind() = default;
  virtual void start(Receiver r) = 0;
  virtual void send(const Endpoint& to, std::span<const std::uint8_t> datagram) = 0;
  virtual void close() = 0;
  virtual Endpoint localEndpoint() const = 0;
};

// A real socket on listen (an IPv6 wildcard also takes IPv4).
Result<std::shared_ptr<UdpBind>> newUdpBind(Executor ex, const Endpoint& listen);

// Two binds joined in memory. The tap, when set, sees every datagram before
// it is delivered and may change it, its source, or drop it (return false):
// tests use it to capture, replay, spoof and break packets.
struct MemoryLink {
  using Tap = std::function<bool(Endpoint& from, const Endpoint& to, std::vector<std::uint8_t>& datagram)>;
  std::shared_ptr<UdpBind> a, b;
  std::shared_ptr<Tap> tap;
};
MemoryLink memoryBindPair(Executor ex, const Endpoint& a, const Endpoint& b);

}  // namespace yarvo::overlay
