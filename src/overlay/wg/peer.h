#pragma once
// The device's inner state: its peers, their session keys and handshakes.
// Private to the device's sources; everything here is touched only on the
// device's executor.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "overlay/wg/cookie.h"
#include "overlay/wg/device.h"
#include "overlay/wg/handshake_limits.h"
#include "overlay/wg/noise.h"
#include "overlay/wg/replay.h"

namespace yarvo::overlay {

struct Keypair {
  SessionKeys keys;
  std::uint32_t localIndex = 0, remoteIndex = 0;
  KeyUse use;
  ReplayWindow replay;
};

struct Peer {
  WgPeerConfig cfg;
  PeerKeys keys;
  CookieMaker cookie;
  std::optional<Endpoint> endpoint;

  // Our initiation in flight, if any.
  std::optional<InitiatorHandshake> handshake;
  // previous (still received on), current (sent on), next (the responder's
  // new key, waiting for the initiator's first packet to confirm it).
  std::unique_ptr<Keypair> prev, cur, next;

  PeerTimes times;
  std::deque<std::vector<std::uint8_t>> queue;
  std::uint64_t handshakes = 0;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;

  Peer(const LocalIdentity& local, WgPeerConfig c, const WgTimings& t)
      : cfg(std::move(c)),
        keys(local, cfg.publicKey, cfg.presharedKey),
        cookie(keys.mac1Key, keys.cookieKey, t.cookieLifetime),
        endpoint(cfg.endpoint) {
    times.persistentKeepalive = cfg.persistentKeepalive;
  }
};

struct wgDevice::Impl {
  Impl(Executor ex, std::shared_ptr<UdpBind> b, WgDeviceConfig c, LocalIdentity id)
      : bind(std::move(b)),
        cfg(std::move(c)),
        local(std::move(id)),
        checker(local.mac1Key, local.cookieKey, cfg.timings.cookieSecretLifetime),
        limiter(cfg.timings.initiationsPerSecond, cfg.timings.initiationBurst),
        load(cfg.timings.underLoadPerSecond),
        timer(std::move(ex)) {}

  std::shared_ptr<UdpBind> bind;
  WgDeviceConfig cfg;
  LocalIdentity local;
  CookieChecker checker;
  SourceLimiter limiter;
  LoadMeter load;
  asio::steady_timer timer;
  PacketHandler handler;
  std::function<void(const Key32&, const Endpoint&)> unknownPeer;
  // Called after a handshake or an endpoint change, to refresh status().
  std::function<void()> changed;
  bool closed = false;

  std::vector<std::unique_ptr<Peer>> peers;
  std::map<Key32, Peer*> byKey;
  std::map<std::uint32_t, Peer*> byIndex;  // handshakes and keypairs alike
};

// Helpers shared by the device's two sources (device.cpp, receive.cpp).
namespace wgdev {
std::uint32_t newIndex(wgDevice::Impl& d, Peer* p);
void dropIndex(wgDevice::Impl& d, std::uint32_t index);
void dropKeypair(wgDevice::Impl& d, std::unique_ptr<Keypair>& k);
void sendInitiation(wgDevice::Impl& d, WgStats& s, Peer& p, Clock::time_point now);
bool sealAndSend(wgDevice::Impl& d, WgStats& s, Peer& p, Bytes plain, Clock::time_point now);
void flushQueue(wgDevice::Impl& d, WgStats& s, Peer& p, Clock::time_point now);
bool awaitingConfirmation(const wgDevice::Impl& d, const Peer& p, Clock::time_point now);
void receive(wgDevice::Impl& d, WgStats& s, bool underLoad, const Endpoint& from, std::span<std::uint8_t> datagram);
}  // namespace wgdev

}  // namespace yarvo::overlay
