// The WireGuard layer's costs on one core: responder and initiator
// handshakes per second against the X25519 exchange they are made of, the
// time from a first packet to its delivery through a fresh handshake over
// loopback UDP, and sealing 1280-byte packets against memcpy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "overlay/wg/cookie.h"
#include "overlay/wg/device.h"
#include "overlay/wg/noise.h"

using namespace yarvo;
using namespace yarvo::overlay;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 5;  // best of, to keep a noisy machine out of the verdict

template <class F>
double bestRate(int n, F&& f) {
  double best = 0;
  for (int r = 0; r < kRuns; r++) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) f(i);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, n / s);
  }
  return best;
}

double loopbackHandshakeMs() {
  std::vector<double> ms;
  for (int run = 0; run < 21; run++) {
    asio::io_context ctx;
    auto lo = asio::ip::make_address("127.0.0.1");
    auto ba = newUdpBind(ctx.get_executor(), Endpoint(lo, 0)).value;
    auto bb = newUdpBind(ctx.get_executor(), Endpoint(lo, 0)).value;
    WgDeviceConfig ca, cb;
    randomBytes(ca.privateKey);
    randomBytes(cb.privateKey);
    auto a = wgDevice::create(ctx.get_executor(), ba, std::move(ca)).value;
    auto b = wgDevice::create(ctx.get_executor(), bb, std::move(cb)).value;
    WgPeerConfig pa, pb;
    pa.publicKey = b->publicKey();
    pa.allowedIps = {*parsePrefix("10.0.0.2/32")};
    pa.endpoint = bb->localEndpoint();
    pb.publicKey = a->publicKey();
    pb.allowedIps = {*parsePrefix("10.0.0.1/32")};
    a->addPeer(std::move(pa));
    b->addPeer(std::move(pb));
    bool got = false;
    b->onPacket([&](std::vector<std::uint8_t>) { got = true; });
    a->start();
    b->start();
    std::vector<std::uint8_t> pkt(28);
    pkt[0] = 0x45, pkt[3] = 28, pkt[12] = 10, pkt[15] = 1, pkt[16] = 10, pkt[19] = 2;
    auto t0 = Clock::now();
    a->send(pkt);
    while (!got && Clock::now() - t0 < 2s) ctx.run_one_for(10ms);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    a->close();
    b->close();
    ctx.run_for(5ms);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  PrivateKey ka = PrivateKey::generate(), kb = PrivateKey::generate();
  auto aPub = ka.publicKey(), bPub = kb.publicKey();
  LocalIdentity init(std::move(ka)), resp(std::move(kb));
  PeerKeys respSeen(init, bPub, {}), initSeen(resp, aPub, {});
  auto now = Clock::now();

  SecretKey shared;
  PrivateKey e = PrivateKey::generate();
  double dh = bestRate(2000, [&](int) { e.dh(bPub, shared); });

  InitiatorHandshake ih;
  Initiation m;
  createInitiation(init, respSeen, PrivateKey::generate(), tai64nNow(), 1, ih, m);
  auto bytes = encode(m);
  CookieMaker maker(respSeen.mac1Key, respSeen.cookieKey, 115s);
  maker.addMacs(bytes, kInitiationMac1, now);
  CookieChecker checker(resp.mac1Key, resp.cookieKey, 120s);
  Response r;
  double responder = bestRate(2000, [&](int) {
    if (!checker.checkMac1(bytes, kInitiationMac1)) std::abort();
    auto in = consumeInitiation(resp, *parseInitiation(bytes), [&](const Key32&) { return &initSeen; });
    HandshakeState st;
    if (!in || !createResponse(initSeen, *in, PrivateKey::generate(), 2, st, r)) std::abort();
    auto keys = deriveSession(st, false);
  });
  double initiator = bestRate(2000, [&](int) {
    InitiatorHandshake h;
    Initiation mm;
    createInitiation(init, respSeen, PrivateKey::generate(), tai64nNow(), 1, h, mm);
    auto in = consumeInitiation(resp, mm, [&](const Key32&) { return &initSeen; });
    HandshakeState st, st2;
    Response rr;
    createResponse(initSeen, *in, PrivateKey::generate(), 2, st, rr);
    if (!consumeResponse(init, respSeen, h, rr, st2)) std::abort();
  });
  double badMac = bestRate(200000, [&](int i) {
    bytes[20] ^= std::uint8_t(i);
    checker.checkMac1(bytes, kInitiationMac1);
  });

  std::vector<std::uint8_t> plain(1280), sealed(1280 + kTagLen), copy(1280 + kTagLen);
  SecretKey k;
  randomBytes(k);
  double seal = bestRate(100000, [&](int i) { aeadSeal(k, std::uint64_t(i), plain, {}, sealed); });
  double mem = bestRate(100000, [&](int i) {
    plain[0] = std::uint8_t(i);
    std::memcpy(copy.data(), plain.data(), plain.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  double hsMs = loopbackHandshakeMs();

  std::printf("x25519 exchanges per second (baseline)      %10.0f\n", dh);
  std::printf("responder handshakes per second, one core   %10.0f  (%.2f of the exchange rate; goal 5000)\n",
              responder, responder / dh);
  std::printf("whole handshakes per second, both sides      %10.0f  (%.2f)\n", initiator, initiator / dh);
  std::printf("initiations refused at mac1 per second       %10.0f  (%.0f times the responder rate)\n", badMac,
              badMac / responder);
  std::printf("first packet through a fresh handshake, loopback UDP, median  %.3f ms (goal under 5 ms)\n", hsMs);
  std::printf("sealing 1280-byte packets                    %10.2f Gbit/s  (%.3f of memcpy's %.1f Gbit/s)\n",
              seal * 1280 * 8 / 1e9, seal / mem, mem * 1280 * 8 / 1e9);
  return 0;
}
