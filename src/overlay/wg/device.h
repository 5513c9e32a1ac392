#pragma once
// wgDevice: a WireGuard interface without a kernel. It takes plaintext IP
// packets, routes each to a peer by the peers' allowed addresses, and sends
// it sealed over its UdpBind; packets that arrive sealed come out of the
// packet handler as plaintext, once their source address has been checked
// against the sending peer's allowed addresses.
//
// Threads: the device lives on one executor (one thread: an io_context of
// the ioPool). onPacket and start are called before traffic starts; addPeer
// too, or later on the device's executor, as removePeer and setAllowedIps;
// send() and close() may be called from any thread and hop onto the
// device's executor; the packet handler runs on it. status() and stats()
// may be read from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "overlay/wg/crypto.h"
#include "overlay/wg/timers.h"
#include "overlay/wg/udp.h"

namespace yarvo::overlay {

struct IpPrefix {
  asio::ip::address address;
  unsigned bits = 0;
  bool contains(const asio::ip::address& a) const;
};
// "10.0.0.0/24" or "fd00::1/128"; nullopt when malformed.
std::optional<IpPrefix> parsePrefix(std::string_view text);

// What the device reads of an IP packet: its ends and its length by its own
// header. nullopt when it is neither a whole IPv4 nor IPv6 header or claims
// more bytes than it has.
struct IpInfo {
  asio::ip::address src, dst;
  std::size_t length = 0;
};
std::optional<IpInfo> parseIpHeader(Bytes packet);

struct WgPeerConfig {
  Key32 publicKey{};
  SecretKey presharedKey;  // all zeros: none
  std::vector<IpPrefix> allowedIps;
  std::optional<Endpoint> endpoint;
  Clock::duration persistentKeepalive{};
};

struct WgDeviceConfig {
  SecretKey privateKey;
  WgTimings timings;
  // Packets held per peer while a handshake runs.
  std::size_t queueLimit = 256;
};

struct WgPeerStatus {
  Key32 publicKey{};
  std::optional<Endpoint> endpoint;
  bool haveSession = false;
  std::uint64_t handshakes = 0;  // completed, either role
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
};

struct WgStats {
  std::atomic<std::uint64_t> initiationsSent{0}, initiationsTaken{0}, responsesTaken{0};
  std::atomic<std::uint64_t> cookieRepliesSent{0}, cookieRepliesTaken{0};
  std::atomic<std::uint64_t> badMac1{0}, badAuth{0}, replayed{0}, unknownPeer{0}, rateLimited{0};
  std::atomic<std::uint64_t> staleTimestamp{0}, badSource{0}, noRoute{0}, malformed{0};
  std::atomic<std::uint64_t> keepalivesSent{0}, keepalivesTaken{0}, packetsIn{0}, packetsOut{0};
};

class wgDevice : public std::enable_shared_from_this<wgDevice> {
 public:
  using PacketHandler = std::function<void(std::vector<std::uint8_t> ipPacket)>;

  static Result<std::shared_ptr<wgDevice>> create(Executor ex, std::shared_ptr<UdpBind> bind, WgDeviceConfig cfg);
  ~wgDevice();

  const Key32& publicKey() const;
  Error addPeer(WgPeerConfig peer);
  // The peer's keys and queued packets go with it; its indexes stop working.
  Error removePeer(const Key32& key);
  Error setAllowedIps(const Key32& key, std::vector<IpPrefix> allowed);
  bool hasPeer(const Key32& key) const;
  void onPacket(PacketHandler h);
  // Told the static key of a valid-looking initiation from no peer we know
  // (after the one DH that revealed it), so someone can look the key up.
  void onUnknownPeer(std::function<void(const Key32& key, const Endpoint& from)> h);
  void start();
  void close();

  void send(std::vector<std::uint8_t> ipPacket);
  // Cookie mode on (or off) regardless of the measured load.
  void forceUnderLoad(bool on) { forcedLoad_ = on; }

  std::vector<WgPeerStatus> status() const;
  const WgStats& stats() const { return stats_; }

  struct Impl;

 private:
  explicit wgDevice(Executor ex);
  Executor ex_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> forcedLoad_{false};
  WgStats stats_;
  mutable std::mutex statusMu_;
  std::vector<WgPeerStatus> status_;  // guarded by statusMu_
};

}  // namespace yarvo::overlay
