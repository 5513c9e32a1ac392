#pragma once
// A node run by the coordination service under yarvo-server's "/coord":
// it registers its key and host name, keeps its node token in the state
// folder, hears of its peers through a long-poll, reports its endpoints and
// finds paths to its peers, directly over UDP when the networks between them
// allow it and through the server's packet relay otherwise.
//
// The result is an ordinary node (node.h): Up registers and returns once the
// node is running, Status lists the peers with their paths, Lookup asks the
// service for a host name, Deregister releases the name at sign-out.
//
// Every duration lives in coordTiming with the real values as defaults, so
// tests and the namespace lab can shorten them.
#include <functional>
#include <memory>
#include <string>

#include "overlay/node.h"
#include "overlay/wg/timers.h"
#include "overlay/wg/udp.h"

namespace yarvo {

// Path finding: pings to every candidate endpoint and through the relay.
struct pathTiming {
  // How often the path state is looked at.
  Clock::duration tick = std::chrono::milliseconds(250);
  // Pings on a confirmed direct path while the peer has traffic.
  Clock::duration heartbeat = std::chrono::seconds(1);
  // A direct path without a pong or WireGuard packet for this long is
  // given up and packets go through the relay.
  Clock::duration directTimeout = std::chrono::milliseconds(2500);
  // A relayed peer tries to upgrade this often, doubling up to upgradeMax.
  Clock::duration upgradeMin = std::chrono::seconds(1);
  Clock::duration upgradeMax = std::chrono::seconds(8);
  // A peer without traffic for this long is not pinged any more.
  Clock::duration active = std::chrono::seconds(60);
};

struct coordTiming {
  Clock::duration request = std::chrono::seconds(10);  // one call to the service
  Clock::duration poll = std::chrono::seconds(40);     // the long-poll (the server answers within 25 s)
  Clock::duration retryMin = std::chrono::milliseconds(500);
  Clock::duration retryMax = std::chrono::seconds(15);
  // STUN is asked again and the endpoints reported again this often.
  Clock::duration endpoints = std::chrono::seconds(60);
  Clock::duration stunWait = std::chrono::seconds(2);
  // New WireGuard handshakes are looked for this often and told to the
  // service, which drops a looked-up pair no handshake followed in a minute.
  Clock::duration handshakes = std::chrono::seconds(5);
  // A peer without traffic or lookups for this long leaves the peer set.
  Clock::duration idlePeer = std::chrono::minutes(10);
  Clock::duration relayRetryMin = std::chrono::milliseconds(500);
  Clock::duration relayRetryMax = std::chrono::seconds(10);
  pathTiming path;
  overlay::WgTimings wg;
  stackTiming stack;
};

struct coordNodeConfig {
  Executor ex;           // one I/O thread: the device, the paths and the service's calls run on it
  std::string stateDir;  // the data folder's "net"
  std::string hostName;  // "yarvo-" and the PC's ID
  std::string controlURL;  // yarvo-server with its prefix, e.g. "http://10.0.0.1:7480/r"
  std::string authKey;     // the network key from the account service
  // What the node tells of itself for the account's list of PCs: the
  // PC's name, read at every registration (the user may rename the PC at
  // any time; empty: none), and its system ("windows", "linux"; empty:
  // not told).
  std::function<std::string()> pcName;
  std::string os;
  // Fetches a new network key when the service calls the one it has
  // expired; empty: no renewal, the registration fails.
  std::function<awaitable<Result<std::string>>()> freshKey;
  coordTiming timing;
  overlay::Endpoint listen{asio::ip::address_v6::any(), 0};  // the UDP socket; [::] takes IPv4 too
  // User-facing lines (registration, paths); empty: none.
  std::function<void(const std::string&)> log;
  // Tests: false drops a UDP datagram to or from that address (never the
  // STUN server's), as a firewall would, so only the relay is left.
  std::function<bool(const overlay::Endpoint&)> udpAllowed;
};

std::shared_ptr<node> newCoordNode(coordNodeConfig c);

}  // namespace yarvo
