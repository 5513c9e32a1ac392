#pragma once
// The node's link over WireGuard: one wgDevice on one UDP socket, carrying
// the stack's packets to the peers of the node's configuration.
//
// Each peer's overlay addresses become its allowed addresses (host routes),
// its "ip:port" endpoint, when given, where its first initiation goes. A
// peer counts as online when it has a session or an endpoint to try: with
// static peers there is no one else to ask, and a peer without a session
// gets one on the first packet. The coordination service will say better.
//
// Threads: as nodeLink asks. send() may run on the stack thread (the device
// posts it onto its executor); deliver runs on the device's executor.
#include <memory>
#include <mutex>

#include "overlay/node.h"
#include "overlay/wg/device.h"

namespace yarvo::overlay {

class wgLink final : public nodeLink {
 public:
  // listen: the UDP address to bind; the device runs on ex (one thread).
  wgLink(Executor ex, Endpoint listen, WgTimings timings = {});
  ~wgLink() override;

  Error start(const SecretKey& key, const std::vector<nodePeerConfig>& peers,
              std::function<void(std::vector<std::uint8_t>)> deliver) override;
  void send(std::span<const std::uint8_t> packet) override;
  std::vector<linkPeer> peers() override;
  void close() override;

  // The bound socket's address (its port when listen asked for port 0).
  Endpoint localEndpoint() const;
  std::shared_ptr<wgDevice> device() const;

 private:
  Executor ex_;
  Endpoint listen_;
  WgTimings timings_;
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<UdpBind> bind_;
  std::shared_ptr<wgDevice> dev_;
};

// "1.2.3.4:5" or "[v6]:5"; nullopt when malformed.
std::optional<Endpoint> parseEndpoint(std::string_view text);
std::string formatEndpoint(const Endpoint& ep);

}  // namespace yarvo::overlay
