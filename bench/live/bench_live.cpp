// How long a session takes to notice that the other side is gone, with the
// shipped timing. Host and viewer in one process, joined through a relay on
// loopback that at one moment stops passing anything either way while
// keeping both connections open: what a PC that froze or lost its network
// looks like from the other end (no FIN, no reset). The seconds from that
// moment to each side ending the session as lost, for two peers that speak
// "pong" and, measured at the same time as the baseline, for two from
// before it (the read deadline alone). The session is idle, so the last
// byte before the silence is the last ping or pong: up to 3 s (15 s for the
// older peers) before it, which the figure saves.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/config.h"
#include "host/host.h"
#include "log/log.h"
#include "network/direct.h"
#include "platform/fake/screen_fake.h"
#include "proto/messages.h"
#include "stream/tcp.h"
#include "task/iopool.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Passes bytes between one caller and the target until frozen; from then on
// it reads and writes nothing, and what it had read is dropped.
struct Relay {
  ListenerPtr l;
  std::string target;
  std::atomic<bool> frozen{false};

  static awaitable<void> pump(Relay* r, StreamPtr from, StreamPtr to) {
    std::vector<std::uint8_t> buf(65536);
    while (!r->frozen) {
      auto n = co_await from->readSome(asio::buffer(buf));
      if (!n.ok() || r->frozen) break;
      if (co_await to->writeAll(asio::buffer(buf.data(), n.value))) break;
    }
    // Frozen: hold both ends open and silent (the streams live in the
    // caller's copies until the process ends).
  }
  static awaitable<void> serve(Relay* r) {
    auto a = co_await r->l->accept();
    if (!a.ok()) co_return;
    auto b = co_await tcpDial(r->target, Clock::now() + 5s);
    if (!b.ok()) co_return;
    auto ex = co_await asio::this_coro::executor;
    spawnDetached(ex, pump(r, a.value, b.value));
    spawnDetached(ex, pump(r, b.value, a.value));
    // Kept so a frozen link is never closed by its last owner going.
    static std::vector<StreamPtr> held;
    held.push_back(a.value);
    held.push_back(b.value);
  }
};

struct Pair {
  const char* name;
  peerFeatures features;
  std::unique_ptr<host> h;
  std::unique_ptr<viewer> v;
  ListenerPtr hostL;
  Relay relay;
  std::atomic<double> hostLost{-1}, viewLost{-1};
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("yarvo-bench-live-" + std::to_string(::getpid()));
  fs::create_directories(dir / "h");
  fs::create_directories(dir / "v");
  logOpen((dir / "yarvo.log").string());
  ioPool pool(4);
  Executor ex = pool.first();
  App hostApp((dir / "h").string(), loadConfig((dir / "h").string()));
  hostApp.NewPassword();
  App viewApp((dir / "v").string(), loadConfig((dir / "v").string()));
  viewApp.net = newDirectNet(ex, "0", pool.picker());
  FakeScreen screen(1280, 800);
  Signal stop(ex);

  Pair pairs[2];
  pairs[0].name = "with pong";
  pairs[1].name = "without (older peers)";
  pairs[1].features = peerFeatures::oldest();
  for (auto& p : pairs) {
    hostTiming ht;
    ht.features = p.features;
    Platform hp;
    hp.screen = &screen;
    p.h = std::make_unique<host>(hostApp, hp, ht);
    p.h->setDownloads((dir / "hd").string());
    p.hostL = tcpListen(ex, "127.0.0.1:0", pool.picker()).value;
    asio::co_spawn(ex, p.h->serve(p.hostL, &stop), asio::detached);
    p.relay.l = tcpListen(ex, "127.0.0.1:0", pool.picker()).value;
    p.relay.target = p.hostL->addr();
    asio::co_spawn(ex, Relay::serve(&p.relay), asio::detached);
    viewerTiming vt;
    vt.features = p.features;
    p.v = std::make_unique<viewer>(viewApp, Platform{}, vt);
    p.v->setDownloads((dir / "vd").string());
    std::promise<Error> done;
    asio::co_spawn(ex, p.v->connect(p.relay.l->addr(), hostApp.Password()),
                   [&](std::exception_ptr, Error e) { done.set_value(e); });
    if (auto err = done.get_future().get()) {
      std::fprintf(stderr, "connect: %s\n", err.message().c_str());
      return 1;
    }
  }
  // A moment of the session as it runs (its first update, a few pings
  // with the quick timing) before the links go silent.
  std::this_thread::sleep_for(4s);
  auto frozenAt = Clock::now();
  for (auto& p : pairs) p.relay.frozen = true;
  // Bounded by the old read deadline with room to spare.
  while (Clock::now() - frozenAt < 120s) {
    bool all = true;
    for (auto& p : pairs) {
      if (p.hostLost < 0 && !p.h->current()) p.hostLost = secs(Clock::now() - frozenAt);
      if (p.viewLost < 0 && !p.v->current()) p.viewLost = secs(Clock::now() - frozenAt);
      all = all && p.hostLost >= 0 && p.viewLost >= 0;
    }
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  std::printf("a link gone silent, seconds until the session ends as lost (shipped timing):\n");
  for (auto& p : pairs)
    std::printf("  %-22s host %5.1f s   viewer %5.1f s\n", p.name, p.hostLost.load(), p.viewLost.load());
  if (pairs[1].hostLost > 0 && pairs[1].viewLost > 0)
    std::printf("  ratio against older peers: host %.2fx, viewer %.2fx\n", pairs[0].hostLost / pairs[1].hostLost,
                pairs[0].viewLost / pairs[1].viewLost);
  auto ended = pairs[0].v->lastEnded();
  std::printf("  the viewer's page reads: %s\n", ended ? ended->reason.c_str() : "(still connected)");
  stop.fire();
  for (auto& p : pairs) {
    p.hostL->close();
    p.relay.l->close();
  }
  std::fflush(stdout);
  // The frozen links are held on purpose; leave without tearing down the pool under them.
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(0);
}
