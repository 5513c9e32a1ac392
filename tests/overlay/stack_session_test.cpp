// A real Yarvo session through two stacks joined in memory: the host and the
// viewer on the fake platform, the screen stream and a 16 MiB file, with
// conn and the session code unchanged on top of the stack's streams.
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
#include "overlay/stack_pair.h"
#include "testutil.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The viewer's network: every ID is the other stack, on the session port.
class pairNet final : public network {
 public:
  explicit pairNet(stackPtr from) : from_(std::move(from)) {}
  awaitable<Result<StreamPtr>> Dial(std::string, Clock::time_point deadline, Signal* cancel) override {
    co_return co_await from_->dial(stackPair::addrB(false), 7400, deadline, cancel);
  }
  Result<ListenerPtr> Listen() override { return {nullptr, Error::of("not here")}; }
  std::string Path(const std::string&) override { return ""; }
  NetStatus Status() override { return {true, "Online"}; }

 private:
  stackPtr from_;
};

std::vector<std::uint8_t> fileBytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 12));
  return v;
}

TEST(StackSession, ScreenStreamAndSixteenMiBFile) {
  test::IoFixture io;
  stackPair net;
  fs::path dir = fs::temp_directory_path() / ("yarvo-stack-session-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "host");
  fs::create_directories(dir / "viewer");
  logOpen((dir / "yarvo.log").string());

  App hostApp((dir / "host").string(), loadConfig((dir / "host").string()));
  hostApp.NewPassword();
  App viewApp((dir / "viewer").string(), loadConfig((dir / "viewer").string()));
  viewApp.net = std::make_shared<pairNet>(net.a);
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

  auto l = net.b->listen(7400);
  ASSERT_TRUE(l.ok()) << l.err.message();
  Signal stop(io.ex());
  asio::co_spawn(io.io, h.serve(l.value, &stop), asio::detached);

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
  l.value->close();
  io.run(sleepFor(50ms));
  fs::remove_all(dir);
}

}  // namespace
