// A real Yarvo session through two stacks joined in memory, and through two
// nodes over loopback UDP: the host and the viewer on the fake platform, the
// screen stream and a 16 MiB file, with conn and the session code unchanged
// on top of the stack's streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "files/transfers.h"
#include "host/host.h"
#include "log/log.h"
#include "network/network.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "overlay/node.h"
#include "overlay/key/node_key.h"
#include "overlay/node_wg.h"
#include "overlay/stack/pair.h"
#include "testutil.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using dialFn = std::function<awaitable<Result<StreamPtr>>(Clock::time_point, Signal*)>;

// The viewer's network: every ID is the other side, on the session port.
class pairNet final : public network {
 public:
  explicit pairNet(dialFn dial) : dial_(std::move(dial)) {}
  awaitable<Result<StreamPtr>> Dial(std::string, Clock::time_point deadline, Signal* cancel) override {
    co_return co_await dial_(deadline, cancel);
  }
  Result<ListenerPtr> Listen() override { return {nullptr, Error::of("not here")}; }
  std::string Path(const std::string&) override { return ""; }
  NetStatus Status() override { return {true, "Online"}; }

 private:
  dialFn dial_;
};

std::vector<std::uint8_t> fileBytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 12));
  return v;
}

// The host listens on `l`; the viewer dials through `dial`.
void sessionOver(test::IoFixture& io, ListenerPtr l, dialFn dial) {
  fs::path dir = fs::temp_directory_path() / ("yarvo-stack-session-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "host");
  fs::create_directories(dir / "viewer");
  logOpen((dir / "yarvo.log").string());

  App hostApp((dir / "host").string(), loadConfig((dir / "host").string()));
  hostApp.NewPassword();
  App viewApp((dir / "viewer").string(), loadConfig((dir / "viewer").string()));
  viewApp.net = std::make_shared<pairNet>(std::move(dial));
  FakeScreen screen{320, 200};
  hostTiming ht;
  ht.ping = 200ms;
  ht.pace = 5ms;
  Platform hp;
  hp.screen = &screen;
  host h(hostApp, hp, ht);
  h.setDownloads((dir / "host-downloads").string());
  viewerTiming vt;
  vt.dial = 5s;
  viewer v(viewApp, Platform{}, vt);
  v.setDownloads((dir / "viewer-downloads").string());

  Signal stop(io.ex());
  asio::co_spawn(io.io, h.serve(l, &stop), asio::detached);

  auto data = fileBytes(16 << 20);
  io.run(
      [](viewer* v, std::string pass, FakeScreen* scr, const std::vector<std::uint8_t>* data) -> awaitable<void> {
        auto err = co_await v->connect("123456789", pass);
        CO_ASSERT_TRUE(!err);
        auto s = v->current();
        CO_ASSERT_TRUE(s);
        EXPECT_EQ(s->w.load(), 320);
        EXPECT_EQ(s->h.load(), 200);

        // The first full update arrives as tiles, then a change follows.
        bool tile = false;
        for (int i = 0; i < 400 && !tile; ++i) {
          while (auto e = s->events.tryReceive())
            if (e->tag == 'T') tile = true;
          if (!tile) co_await sleepFor(10ms);
        }
        EXPECT_TRUE(tile);

        std::size_t at = 0;
        ChunkSource src = [data, &at]() -> awaitable<Result<Bytes>> {
          std::size_t n = std::min(kChunkSize, data->size() - at);
          Bytes b(data->begin() + static_cast<std::ptrdiff_t>(at), data->begin() + static_cast<std::ptrdiff_t>(at + n));
          at += n;
          co_return Result<Bytes>{std::move(b), Error::none()};
        };
        // The screen keeps changing while the file goes, so both share the link.
        scr->fill(Rect{0, 0, 64, 64}, 0x00ff00);
        err = co_await s->files->Send(*s->k, "big.bin", static_cast<std::int64_t>(data->size()), src);
        EXPECT_FALSE(err) << err.message();
      }(&v, hostApp.Password(), &screen, &data),
      std::chrono::seconds(120));

  // The host writes the file on its blocking pool; wait until it is whole.
  fs::path got = dir / "host-downloads" / "big.bin";
  auto until = Clock::now() + 60s;
  std::vector<std::uint8_t> onDisk;
  while (Clock::now() < until) {
    std::error_code ec;
    if (fs::exists(got, ec) && fs::file_size(got, ec) == data.size()) {
      std::ifstream f(got, std::ios::binary);
      onDisk.assign(std::istreambuf_iterator<char>(f), {});
      if (onDisk == data) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(onDisk == data) << "got " << onDisk.size() << " bytes";

  io.run([](viewer* v, host* h) -> awaitable<void> {
    co_await v->disconnect();
    co_await h->disconnect();
    co_await sleepFor(100ms);
  }(&v, &h));
  stop.fire();
  l->close();
  io.run(sleepFor(50ms));
  fs::remove_all(dir);
}

TEST(StackSession, ScreenStreamAndSixteenMiBFile) {
  test::IoFixture io;
  stackPair net;
  auto l = net.b->listen(7400);
  ASSERT_TRUE(l.ok()) << l.err.message();
  stackPtr a = net.a;
  sessionOver(io, l.value, [a](Clock::time_point deadline, Signal* cancel) {
    return a->dial(stackPair::addrB(false), 7400, deadline, cancel);
  });
}

// A UDP port free right now on loopback, for a node whose peer must know it.
unsigned short freeUdpPort() {
  asio::io_context ctx;
  asio::ip::udp::socket s(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// The same over two whole nodes: WireGuard over loopback UDP under each stack.
TEST(NodeSession, ScreenStreamAndSixteenMiBFileOverWireGuard) {
  test::IoFixture io, wgA, wgB;
  fs::path dir = fs::temp_directory_path() / ("yarvo-node-session-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  nodeConfig ca, cb;
  ca.stateDir = (dir / "a").string();
  cb.stateDir = (dir / "b").string();
  ca.hostName = "yarvo-111111111";
  cb.hostName = "yarvo-222222222";
  ca.addr4 = asio::ip::make_address_v4("100.64.0.1");
  cb.addr4 = asio::ip::make_address_v4("100.64.0.2");
  auto keyA = loadOrMakeNodeKey(ca.stateDir), keyB = loadOrMakeNodeKey(cb.stateDir);
  ASSERT_TRUE(keyA.ok() && keyB.ok());
  overlay::PrivateKey pa, pb;
  ASSERT_TRUE(overlay::PrivateKey::fromBytes(keyA.value, pa) && overlay::PrivateKey::fromBytes(keyB.value, pb));
  auto portB = freeUdpPort();
  ca.peers.push_back({cb.hostName, pb.publicKey(), {asio::ip::address(cb.addr4)}, "127.0.0.1:" + std::to_string(portB)});
  cb.peers.push_back({ca.hostName, pa.publicKey(), {asio::ip::address(ca.addr4)}, ""});
  auto linkA = newWgLink({wgA.ex(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), {}});
  auto linkB = newWgLink({wgB.ex(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), portB), {}});
  node a(ca, linkA), b(cb, linkB);
  ASSERT_FALSE(io.run(b.Up(Clock::now() + 5s)));
  ASSERT_FALSE(io.run(a.Up(Clock::now() + 5s)));
  auto l = b.Listen(7400);
  ASSERT_TRUE(l.ok()) << l.err.message();
  node* an = &a;
  sessionOver(io, l.value, [an](Clock::time_point deadline, Signal* cancel) {
    return an->Dial("100.64.0.2:7400", deadline, cancel);
  });
  auto st = io.run(a.Status(Clock::now() + 1s));
  ASSERT_EQ(st.value.peers.size(), 1u);
  EXPECT_TRUE(st.value.peers[0].online);
  EXPECT_EQ(st.value.peers[0].direct, "127.0.0.1:" + std::to_string(portB));
  a.Close();
  b.Close();
  fs::remove_all(dir);
}

}  // namespace
