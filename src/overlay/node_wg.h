#pragma once
// The node's link in the program: a WireGuard device on one UDP socket.
// Each configured peer becomes a WireGuard peer whose allowed addresses are
// its overlay addresses, so a packet from the tunnel claiming another
// peer's address never reaches the stack.
#include "overlay/node.h"
#include "overlay/wg/timers.h"

namespace yarvo {

struct wgLinkConfig {
  Executor ex;                     // the device's executor: one I/O thread
  asio::ip::udp::endpoint listen;  // where the node's UDP socket binds
  overlay::WgTimings timings;
};

std::shared_ptr<nodeLink> newWgLink(wgLinkConfig c);

}  // namespace yarvo
