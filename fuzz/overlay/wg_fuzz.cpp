// Every parser of the WireGuard layer, and the device's receive path behind
// them. The first byte picks what the rest is:
//   0: a datagram as it came off the wire, to a device with a live session;
//   1: changes XORed into a genuine initiation, whose mac1 is then made
//      again so the bytes get past the MAC gate into the handshake;
//   2: the same for a genuine response to an initiation of ours;
//   3: a plaintext IP packet, as the tunnel would hand it on.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "overlay/wg/cookie.h"
#include "overlay/wg/device.h"
#include "overlay/wg/messages.h"
#include "overlay/wg/noise.h"

using namespace yarvo;
using namespace yarvo::overlay;

namespace {

SecretKey fixedKey(std::uint8_t seed) {
  SecretKey k;
  for (std::size_t i = 0; i < 32; i++) k.b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

struct World {
  asio::io_context ctx;
  Endpoint epA{asio::ip::make_address("127.0.0.1"), 1}, epB{asio::ip::make_address("127.0.0.2"), 2};
  MemoryLink link = memoryBindPair(ctx.get_executor(), epA, epB);
  std::shared_ptr<wgDevice> a, b;
  std::vector<std::uint8_t> initiation, response;
  std::unique_ptr<LocalIdentity> idB;
  std::unique_ptr<PeerKeys> aSeenByB, bSeenByA;

  World() {
    WgTimings t;
    t.initiationBurst = 1e12;
    t.initiationsPerSecond = 1e12;
    a = make(link.a, fixedKey(1), t);
    b = make(link.b, fixedKey(2), t);
    peer(*a, *b, "10.0.0.2/32", epB);
    peer(*b, *a, "10.0.0.1/32", std::nullopt);
    *link.tap = [this](Endpoint&, const Endpoint&, std::vector<std::uint8_t>& d) {
      if (messageType(d) == kMsgInitiation && initiation.empty()) initiation = d;
      if (messageType(d) == kMsgResponse && response.empty()) response = d;
      return true;
    };
    a->start();
    b->start();
    std::vector<std::uint8_t> ping(28);
    ping[0] = 0x45;
    ping[3] = 28;
    ping[12] = 10, ping[15] = 1, ping[16] = 10, ping[19] = 2;
    a->send(ping);
    for (int i = 0; i < 100 && response.empty(); i++) ctx.poll();
    ctx.poll();
    PrivateKey kb, ka;
    PrivateKey::fromBytes(fixedKey(2), kb);
    PrivateKey::fromBytes(fixedKey(1), ka);
    idB = std::make_unique<LocalIdentity>(std::move(kb));
    auto aPub = ka.publicKey();
    LocalIdentity idA(std::move(ka));
    aSeenByB = std::make_unique<PeerKeys>(*idB, aPub, Bytes());
    bSeenByA = std::make_unique<PeerKeys>(idA, idB->key.publicKey(), Bytes());
  }
  std::shared_ptr<wgDevice> make(std::shared_ptr<UdpBind> bind, SecretKey key, WgTimings t) {
    WgDeviceConfig cfg;
    cfg.privateKey = key;
    cfg.timings = t;
    return wgDevice::create(ctx.get_executor(), std::move(bind), std::move(cfg)).value;
  }
  static void peer(wgDevice& self, wgDevice& other, const char* allowed, std::optional<Endpoint> ep) {
    WgPeerConfig pc;
    pc.publicKey = other.publicKey();
    pc.allowedIps = {*parsePrefix(allowed)};
    pc.endpoint = ep;
    self.addPeer(std::move(pc));
  }
};

// Mutates a genuine message and seals it with a fresh mac1 for its receiver.
void mutated(std::vector<std::uint8_t> msg, std::size_t macAt, const Key32& mac1Key, const std::uint8_t* d,
             std::size_t n, World& w, const std::shared_ptr<UdpBind>& from, const Endpoint& to) {
  if (msg.empty()) return;
  for (std::size_t i = 0; i < n && i < macAt; i++) msg[i] ^= d[i];
  CookieMaker m(mac1Key, Key32{}, std::chrono::seconds(1));
  m.addMacs(msg, macAt, Clock::now());
  from->send(to, msg);
  w.ctx.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size < 1) return 0;
  Bytes rest(data + 1, size - 1);
  parseInitiation(rest);
  parseResponse(rest);
  parseCookieReply(rest);
  parseTransportHeader(rest);
  switch (data[0] % 4) {
    case 0:
      w.link.a->send(w.epB, rest);
      w.ctx.poll();
      break;
    case 1:
      mutated(w.initiation, kInitiationMac1, w.idB->mac1Key, rest.data(), rest.size(), w, w.link.a, w.epB);
      break;
    case 2:
      mutated(w.response, kResponseMac1, w.bSeenByA->mac1Key, rest.data(), rest.size(), w, w.link.b, w.epA);
      break;
    case 3:
      if (auto ip = parseIpHeader(rest); ip && ip->length > rest.size()) __builtin_trap();
      w.a->send(std::vector<std::uint8_t>(rest.begin(), rest.end()));
      w.ctx.poll();
      break;
  }
  return 0;
}
