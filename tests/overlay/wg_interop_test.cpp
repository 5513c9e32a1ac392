// Our WireGuard device against the real one (the lab of wg_lab.h): Debian's wireguard-go on a TUN
// device in a network namespace this test creates, configured by
// wireguard-tools. Our UDP socket is opened inside that namespace, so every
// datagram stays on its loopback. The data path is shown with packets built
// by hand: ICMP echoes answered by the namespace's kernel, and UDP datagrams
// from a socket there that our side answers.
//
// Needs root, /dev/net/tun, wireguard-go, wg and ip; skips saying which is
// missing. The namespace, the device and the daemon go away even when a
// test fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "overlay/wg/device.h"
#include "overlay/wg/messages.h"
#include "wg_lab.h"
#include "testutil.h"
#include "wg_testutil.h"

namespace yarvo::overlay {
namespace {

using namespace std::chrono_literals;
using wgtest::icmpEcho;
using wgtest::udp4;

const std::array<std::uint8_t, 4> kOurIp{10, 77, 0, 1}, kTheirIp{10, 77, 0, 2};

// The namespace with wireguard-go in it, shared by the tests of this file.
struct Lab {
  wglab::wgPeer peer;
  std::string ns;
  std::uint16_t theirPort = 0;
  Key32 theirPublic{};
  std::string skip;

  bool up() {
    if (auto why = wglab::missing({"ip", "wg", "wireguard-go", "python3"}); !why.empty()) return fail(why);
    int id = getpid() % 100000;
    theirPort = static_cast<std::uint16_t>(40000 + id % 20000);
    if (!peer.up("yarvo-wg-" + std::to_string(id), "ywg" + std::to_string(id), theirPort,
                 {"10.77.0.2/24", "fd77::2/64"}))
      return fail(peer.error.empty() ? "wireguard-go did not come up" : peer.error);
    ns = peer.ns;
    theirPublic = peer.publicKey;
    return true;
  }

  // Forgets any session with us and points the peer at our socket.
  bool setPeer(const Key32& ours, std::uint16_t ourPort) {
    wglab::sh(peer.in("wg set " + peer.dev + " peer " + wglab::b64(ours) + " remove"));
    return peer.setPeer(ours, "10.77.0.1/32,fd77::1/128", "127.0.0.1:" + std::to_string(ourPort));
  }

  bool fail(std::string why) {
    skip = std::move(why);
    return false;
  }

  void down() { peer.down(); }
};

Lab* lab = nullptr;

Result<std::shared_ptr<UdpBind>> bindInLab(Executor ex, std::uint16_t port) {
  Result<std::shared_ptr<UdpBind>> r{nullptr, errString("setns failed")};
  wglab::inNamespace(lab->ns, [&] { r = newUdpBind(std::move(ex), Endpoint(asio::ip::make_address("127.0.0.1"), port)); });
  return r;
}

// Sees every datagram before the device does, and can hand it others.
struct TapBind : UdpBind {
  std::shared_ptr<UdpBind> inner;
  Receiver deliver;
  std::function<void(const Endpoint&, std::span<std::uint8_t>)> hook;
  explicit TapBind(std::shared_ptr<UdpBind> b) : inner(std::move(b)) {}
  void start(Receiver r) override {
    deliver = std::move(r);
    inner->start([this](const Endpoint& from, std::span<std::uint8_t> d) {
      if (hook)
        hook(from, d);
      else
        deliver(from, d);
    });
  }
  void send(const Endpoint& to, std::span<const std::uint8_t> d) override { inner->send(to, d); }
  void close() override { inner->close(); }
  Endpoint localEndpoint() const override { return inner->localEndpoint(); }
};

class WgInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab = new Lab;
    if (!lab->up()) {
      auto why = lab->skip;
      lab->down();
      lab->skip = why;
    }
  }
  static void TearDownTestSuite() {
    lab->down();
    delete lab;
    lab = nullptr;
  }

  void SetUp() override {
    if (!lab->skip.empty()) SKIP_OR_FAIL_ON_CI("WireGuard interop skipped: " << lab->skip);
  }

  void startOurs(WgTimings t = {}) {
    port = static_cast<std::uint16_t>(lab->theirPort + 1 + (counter++ % 50));
    auto b = bindInLab(ctx.get_executor(), port);
    ASSERT_TRUE(b.ok()) << b.err.message();
    tapBind = std::make_shared<TapBind>(b.value);
    WgDeviceConfig cfg;
    randomBytes(cfg.privateKey);
    cfg.timings = t;
    auto d = wgDevice::create(ctx.get_executor(), tapBind, std::move(cfg));
    ASSERT_TRUE(d.ok());
    dev = d.value;
    WgPeerConfig pc;
    pc.publicKey = lab->theirPublic;
    pc.allowedIps = {*parsePrefix("10.77.0.2/32"), *parsePrefix("fd77::2/128")};
    pc.endpoint = Endpoint(asio::ip::make_address("127.0.0.1"), lab->theirPort);
    ASSERT_FALSE(dev->addPeer(std::move(pc)));
    ASSERT_TRUE(lab->setPeer(dev->publicKey(), port));
    dev->onPacket([this](std::vector<std::uint8_t> p) { got.push_back(std::move(p)); });
    dev->start();
  }

  void TearDown() override {
    if (dev) dev->close();
    ctx.run_for(20ms);
  }

  bool runUntil(const std::function<bool()>& done, Clock::duration max = 15s) {
    auto end = Clock::now() + max;
    while (!done() && Clock::now() < end) ctx.run_for(5ms);
    return done();
  }

  int echoReplies(std::uint16_t id) const {
    int n = 0;
    for (auto& p : got)
      if (p.size() >= 28 && p[9] == 1 && p[20] == 0 && (p[24] << 8 | p[25]) == id) n++;
    return n;
  }

  int echo6Replies(std::uint16_t id) const {
    int n = 0;
    for (auto& p : got)
      if (p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 129 && (p[44] << 8 | p[45]) == id) n++;
    return n;
  }

  // A socket in the namespace sends UDP to us until an answer comes back.
  pid_t startUdpClient(std::uint16_t dport, int seconds) {
    std::string script =
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(0.3)\n"
        "end=time.time()+" + std::to_string(seconds) + "\n"
        "while time.time()<end:\n"
        "  s.sendto(b'hello yarvo',('10.77.0.1'," + std::to_string(dport) + "))\n"
        "  try:\n"
        "    d,a=s.recvfrom(100)\n"
        "    sys.exit(0 if d==b'olleh' else 2)\n"
        "  except socket.timeout: pass\n"
        "sys.exit(1)\n";
    pid_t pid = fork();
    if (pid == 0) {
      execlp("ip", "ip", "netns", "exec", lab->ns.c_str(), "python3", "-c", script.c_str(), (char*)nullptr);
      _exit(127);
    }
    return pid;
  }

  // Answers each UDP datagram to dport with "olleh", swapping the ends.
  void answerUdp(std::uint16_t dport) {
    dev->onPacket([this, dport](std::vector<std::uint8_t> p) {
      if (p.size() >= 28 && p[9] == 17 && (p[22] << 8 | p[23]) == dport) {
        std::array<std::uint8_t, 4> src;
        std::copy(p.begin() + 12, p.begin() + 16, src.begin());
        dev->send(udp4(kOurIp, dport, src, std::uint16_t(p[20] << 8 | p[21]), "olleh"));
        udpSeen++;
      }
      got.push_back(std::move(p));
    });
  }

  int waitChild(pid_t pid, Clock::duration max) {
    auto end = Clock::now() + max;
    int st = 0;
    while (Clock::now() < end) {
      ctx.run_for(10ms);
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -2;
  }

  asio::io_context ctx;
  std::shared_ptr<TapBind> tapBind;
  std::shared_ptr<wgDevice> dev;
  std::vector<std::vector<std::uint8_t>> got;
  std::uint16_t port = 0;
  int udpSeen = 0;
  static inline int counter = 0;
};

WgTimings quick() {
  WgTimings t;
  t.tick = 10ms;
  t.rekeyTimeout = 300ms;
  t.rekeyJitterMax = 30ms;
  return t;
}

TEST_F(WgInterop, WeStartTheHandshakeAndTheKernelAnswersOurPings) {
  startOurs(quick());
  for (std::uint16_t seq = 1; seq <= 3; seq++) dev->send(icmpEcho(kOurIp, kTheirIp, 77, seq, "yarvo ping"));
  ASSERT_TRUE(runUntil([&] { return echoReplies(77) == 3; })) << echoReplies(77) << " replies";
  EXPECT_EQ(dev->stats().responsesTaken, 1u);
}

TEST_F(WgInterop, Ipv6InsideTheTunnel) {
  startOurs(quick());
  auto ours = asio::ip::make_address_v6("fd77::1").to_bytes(), theirs = asio::ip::make_address_v6("fd77::2").to_bytes();
  for (std::uint16_t seq = 1; seq <= 3; seq++) dev->send(wgtest::icmp6Echo(ours, theirs, 81, seq, "yarvo ping six"));
  ASSERT_TRUE(runUntil([&] { return echo6Replies(81) == 3; })) << echo6Replies(81) << " replies";
}

TEST_F(WgInterop, TheyStartTheHandshakeAndWeAnswer) {
  startOurs(quick());
  answerUdp(7400);
  pid_t client = startUdpClient(7400, 10);
  EXPECT_EQ(waitChild(client, 15s), 0) << "the client in the namespace got no answer";
  EXPECT_GE(dev->stats().initiationsTaken, 1u);
  EXPECT_EQ(dev->stats().initiationsSent, 0u);
}

TEST_F(WgInterop, ReplayedPacketDroppedBrokenMacIgnored) {
  startOurs(quick());
  std::vector<std::uint8_t> captured;
  int broken = 0;
  tapBind->hook = [&](const Endpoint& from, std::span<std::uint8_t> d) {
    if (messageType(d) == kMsgTransport && d.size() > kTransportMinLen) {
      if (captured.empty()) captured.assign(d.begin(), d.end());
      if (broken == 0) {
        // First a copy with a broken tag, then the packet itself: the copy
        // must neither be delivered nor use up its counter.
        std::vector<std::uint8_t> bad(d.begin(), d.end());
        bad.back() ^= 1;
        broken++;
        tapBind->deliver(from, bad);
      }
    }
    tapBind->deliver(from, d);
  };
  dev->send(icmpEcho(kOurIp, kTheirIp, 78, 1, "once"));
  ASSERT_TRUE(runUntil([&] { return echoReplies(78) == 1; }));
  EXPECT_EQ(dev->stats().badAuth, 1u);

  Endpoint from(asio::ip::make_address("127.0.0.1"), lab->theirPort);
  tapBind->deliver(from, captured);
  ctx.run_for(50ms);
  EXPECT_EQ(dev->stats().replayed, 1u);
  EXPECT_EQ(echoReplies(78), 1) << "the replayed reply was delivered again";
}

TEST_F(WgInterop, RekeyOnOurShortenedTimerKeepsTrafficFlowing) {
  auto t = quick();
  t.rekeyAfterTime = 700ms;
  startOurs(t);
  int sent = 0;
  asio::steady_timer pace(ctx);
  std::function<void()> next = [&] {
    if (sent == 60) return;
    dev->send(icmpEcho(kOurIp, kTheirIp, 79, std::uint16_t(++sent), "steady"));
    pace.expires_after(50ms);
    pace.async_wait([&](error_code ec) {
      if (!ec) next();
    });
  };
  next();
  bool all = runUntil([&] { return echoReplies(79) == 60; }, 30s);
  pace.cancel();
  ctx.run_for(10ms);
  EXPECT_TRUE(all) << echoReplies(79) << " of 60 answered";
  EXPECT_GE(dev->stats().responsesTaken, 3u) << "we rekeyed as initiator on our timer";
}

TEST_F(WgInterop, CookieModeOnOurSideStillCompletesHandshakes) {
  startOurs(quick());
  dev->forceUnderLoad(true);
  // Ours first: wireguard-go's response carries no mac2 until our cookie
  // reply reaches it, and our retry then gets through.
  dev->send(icmpEcho(kOurIp, kTheirIp, 80, 1, "busy"));
  ASSERT_TRUE(runUntil([&] { return echoReplies(80) == 1; }));
  EXPECT_GE(dev->stats().cookieRepliesSent, 1u);
}

TEST_F(WgInterop, CookieModeWhenTheyInitiate) {
  startOurs(quick());
  dev->forceUnderLoad(true);
  answerUdp(7401);
  // wireguard-go retries its initiation after its own 5 s rekey time-out,
  // now with mac2.
  pid_t client = startUdpClient(7401, 20);
  EXPECT_EQ(waitChild(client, 25s), 0) << "no answer through the cookie exchange";
  EXPECT_GE(dev->stats().cookieRepliesSent, 1u);
  EXPECT_GE(dev->stats().initiationsTaken, 1u);
}

}  // namespace
}  // namespace yarvo::overlay
