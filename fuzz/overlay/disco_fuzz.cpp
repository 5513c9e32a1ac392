// The path-finding layer's readers of outside bytes. The first byte picks
// what the rest is:
//   0: a datagram on the node's UDP socket (ping, pong, STUN answer or
//      WireGuard), to paths that know the sender as a peer;
//   1: a relay frame as the server sends it (source key, then payload);
//   2: a ping or pong body sealed under the peers' real key, so the bytes
//      get past the tag into the message reader.
// STUN's own bytes have a target of their own (fuzz/stun).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "overlay/paths/disco.h"
#include "overlay/paths/magic_bind.h"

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
  PrivateKey ka, kb;
  SecretKey shared;
  std::shared_ptr<magicBind> b;

  World() {
    PrivateKey::fromBytes(fixedKey(1), ka);
    PrivateKey::fromBytes(fixedKey(2), kb);
    discoKey(ka, kb.publicKey(), shared);
    b = magicBind::create(ctx.get_executor(), {link.b, fixedKey(2), {}, {}, {}}).value;
    b->start([](const Endpoint&, std::span<std::uint8_t>) {});
    b->addPeer(ka.publicKey(), {epA}, "a");
    ctx.poll();
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& w = world();
  Bytes in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      w.link.a->send(w.epB, in);
      w.ctx.poll();
      break;
    case 1:
      if (auto f = parseRelayFrame(in)) w.b->relayReceived(f->key, f->payload);
      break;
    case 2: {
      // Sealed whole as a body, then read back: every body length and type.
      std::vector<std::uint8_t> m(60 + in.size() + kTagLen);
      std::memcpy(m.data(), kDiscoMagic.data(), 4);
      std::memcpy(m.data() + 4, w.ka.publicKey().data(), 32);
      std::array<std::uint8_t, 36> ad;
      std::memcpy(ad.data(), m.data(), 36);
      xaeadSeal(w.shared, Bytes(m.data() + 36, 24), in, ad, MutBytes(m.data() + 60, in.size() + kTagLen));
      (void)openDisco(m, w.shared);
      w.link.a->send(w.epB, m);
      w.ctx.poll();
      break;
    }
  }
  return 0;
}
