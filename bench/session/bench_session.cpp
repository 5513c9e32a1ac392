// Host and viewer in one process over loopback, on a 1920 x 1080 fake
// screen, the viewer acknowledging each update as its frame end arrives.
//
// - Video: a 640 x 360 region changes at every grab. Updates per second
//   (the pacing limit is about 15), CPU time per update for the whole
//   process (host and viewer together, so an upper bound for the host), and
//   the time from the start of a grab to that update's frame end.
// - Typing: one small change every 100 ms, each in a tile of its own; the
//   time from the change to the frame end that brings it, with the screen's
//   change signal and with the polling loop, in the same run.
// - Idle: process CPU while nothing changes, signal against polling.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "host/host.h"
#include "log/log.h"
#include "network/direct.h"
#include "stream/tcp.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "task/iopool.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int W = 1920, H = 1080;

// A desktop-like backdrop: a gradient and some flat panels.
void paintBackdrop(FakeScreen& s) {
  for (int y = 0; y < H; y += 8) s.fill(Rect{0, y, W, y + 8}, static_cast<std::uint32_t>((y / 8) * 0x010101 % 0xffffff));
  s.fill(Rect{100, 100, 900, 700}, 0xf0f0f0);
}

// Paints a fresh pattern into the changing region at every capture and
// remembers when each capture started.
class ChangingScreen : public FakeScreen {
 public:
  ChangingScreen() : FakeScreen(W, H) { paintBackdrop(*this); }
  Error capture(const Rect& r, CapturedImage& out) override {
    {
      std::lock_guard lk(mu_);
      starts_.push_back(Clock::now());
    }
    int n = frame_++;
    // Moving stripes: every tile of the region changes each time.
    for (int y = 360; y < 720; y += 20)
      fill(Rect{640, y, 1280, y + 20}, static_cast<std::uint32_t>(((y + n * 7) * 2654435761u) & 0xffffff));
    return FakeScreen::capture(r, out);
  }
  // The start of the latest capture at or before t.
  Clock::time_point startBefore(Clock::time_point t) {
    std::lock_guard lk(mu_);
    for (auto it = starts_.rbegin(); it != starts_.rend(); ++it)
      if (*it <= t) return *it;
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
  std::atomic<int> frame_{0};
};

// The typist: change i is a glyph-sized block in tile column i % 30 of one
// tile row, so each record names the change it carries.
struct Typist {
  static constexpr int kRow = 8;
  std::mutex mu;
  std::vector<Clock::time_point> paintedAt = std::vector<Clock::time_point>(W / 64);
  std::vector<bool> open = std::vector<bool>(W / 64);

  void type(FakeScreen& s, int i) {
    int col = i % (W / 64);
    {
      std::lock_guard lk(mu);
      paintedAt[col] = Clock::now();
      open[col] = true;
    }
    std::uint32_t ink = (i / (W / 64)) % 2 ? 0x202020 : 0xe0e0e0;
    s.fill(Rect{col * 64 + 20, kRow * 64 + 20, col * 64 + 28, kRow * 64 + 36}, ink);
  }
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Rig {
  fs::path dir;
  ioPool pool{4};
  Executor ex = pool.first();
  std::unique_ptr<App> hostApp, viewApp;
  std::unique_ptr<viewer> v;

  Rig() {
    dir = fs::temp_directory_path() / ("yarvo-bench-session-" + std::to_string(::getpid()));
    fs::create_directories(dir / "h");
    fs::create_directories(dir / "v");
    logOpen((dir / "yarvo.log").string());
    hostApp = std::make_unique<App>((dir / "h").string(), loadConfig((dir / "h").string()));
    hostApp->NewPassword();
    viewApp = std::make_unique<App>((dir / "v").string(), loadConfig((dir / "v").string()));
    viewApp->net = newDirectNet(ex, "0", pool.picker());
    v = std::make_unique<viewer>(*viewApp, Platform{});
    v->setDownloads((dir / "vd").string());
  }
  ~Rig() {
    pool.stop();
    fs::remove_all(dir);
  }

  template <class F>
  void run(F&& make) {
    std::promise<void> done;
    asio::co_spawn(ex, make(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }
};

// One host on its own listener, with the given screen and timing.
struct HostOn {
  std::unique_ptr<host> h;
  ListenerPtr l;
  std::unique_ptr<Signal> stop;
  HostOn(Rig& rig, Screen& screen, hostTiming t) {
    Platform hp;
    hp.screen = &screen;
    h = std::make_unique<host>(*rig.hostApp, hp, t);
    h->setDownloads((rig.dir / "hd").string());
    l = tcpListen(rig.ex, "127.0.0.1:0", rig.pool.picker()).value;
    stop = std::make_unique<Signal>(rig.ex);
    asio::co_spawn(rig.ex, h->serve(l, stop.get()), asio::detached);
  }
  ~HostOn() {
    stop->fire();
    l->close();
  }
};

struct VideoStats {
  int updates = 0;
  std::vector<double> latencyMs;
};

awaitable<void> watchVideo(viewer* v, std::string addr, std::string pass, ChangingScreen* scr, VideoStats* st,
                           Clock::duration length) {
  if (auto err = co_await v->connect(addr, pass)) {
    std::fprintf(stderr, "connect: %s\n", err.message().c_str());
    co_return;
  }
  auto s = v->current();
  auto end = Clock::now() + length;
  while (Clock::now() < end) {
    auto r = co_await receiveFor(s->events, 1s);
    if (r.why != Wake::item || r.item->tag != 'E') continue;
    auto now = Clock::now();
    // With one update in flight at a time, the update that just ended was
    // grabbed by the latest capture that began before now.
    st->updates++;
    st->latencyMs.push_back(ms(now - scr->startBefore(now)));
    co_await s->k->Send(msgAck, std::string_view{});
  }
  co_await v->disconnect();
}

struct TypingStats {
  std::vector<double> latencyMs;
  double idleCpu = 0;  // process CPU seconds per second with nothing changing
};

// Connects, lets the first update pass, measures idle CPU, then types.
awaitable<void> watchTyping(viewer* v, std::string addr, std::string pass, FakeScreen* scr, TypingStats* st,
                            int changes, Clock::duration idle) {
  if (auto err = co_await v->connect(addr, pass)) {
    std::fprintf(stderr, "connect: %s\n", err.message().c_str());
    co_return;
  }
  auto s = v->current();
  auto drain = [](viewSession* s, Typist* ty, std::vector<int>* cols, TypingStats* st,
                  Clock::time_point until) -> awaitable<void> {
    while (Clock::now() < until) {
      auto r = co_await receiveFor(s->events, until - Clock::now());
      if (r.why != Wake::item) continue;
      const pageEvent& e = *r.item;
      if (e.tag == 'T' && e.body.size() >= 8) {
        cols->push_back(((e.body[0] << 8) | e.body[1]) / 64);
        continue;
      }
      if (e.tag != 'E') continue;
      auto now = Clock::now();
      if (ty) {
        std::lock_guard lk(ty->mu);
        for (int c : *cols)
          if (c >= 0 && c < static_cast<int>(ty->open.size()) && ty->open[c]) {
            ty->open[c] = false;
            st->latencyMs.push_back(ms(now - ty->paintedAt[c]));
          }
      }
      cols->clear();
      co_await s->k->Send(msgAck, std::string_view{});
    }
  };
  std::vector<int> cols;
  // The first (full) update, then quiet.
  co_await drain(s.get(), nullptr, &cols, st, Clock::now() + 500ms);
  double cpu0 = cpuSeconds();
  co_await drain(s.get(), nullptr, &cols, st, Clock::now() + idle);
  st->idleCpu = (cpuSeconds() - cpu0) / std::chrono::duration<double>(idle).count();

  Typist ty;
  std::thread typist([&] {
    auto next = Clock::now();
    for (int i = 0; i < changes; ++i) {
      ty.type(*scr, i);
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  });
  co_await drain(s.get(), &ty, &cols, st, Clock::now() + changes * 100ms + 300ms);
  typist.join();
  co_await v->disconnect();
}

}  // namespace

int main() {
  tuneAllocator();  // as the program does
  Rig rig;
  std::string pass = rig.hostApp->Password();

  // Hosts and their screens live to the end: a session may still be
  // winding down after its viewer left.
  std::vector<std::unique_ptr<FakeScreen>> screens;
  std::vector<std::unique_ptr<HostOn>> hosts;

  // Video, with the program's own timing.
  {
    auto owned = std::make_unique<ChangingScreen>();
    ChangingScreen& screen = *owned;
    screens.push_back(std::move(owned));
    hosts.push_back(std::make_unique<HostOn>(rig, screen, hostTiming{}));
    HostOn& h = *hosts.back();
    VideoStats warm, st;
    rig.run([&] { return watchVideo(rig.v.get(), h.l->addr(), pass, &screen, &warm, 1s); });
    std::this_thread::sleep_for(300ms);
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    rig.run([&] { return watchVideo(rig.v.get(), h.l->addr(), pass, &screen, &st, 5s); });
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    std::printf("session: 1920x1080, 640x360 region changing every frame\n");
    std::printf("  updates per second      %6.1f   (goal >= 14; pacing limit ~15)\n", st.updates / secs);
    std::printf("  CPU per update          %6.2f ms (whole process: host + viewer)\n",
                st.updates ? cpu * 1000 / st.updates : 0.0);
    std::printf("  grab start -> frame end  median %.2f ms, p95 %.2f ms, max %.2f ms (goal <= 25 ms)\n",
                pct(st.latencyMs, 0.5), pct(st.latencyMs, 0.95), pct(st.latencyMs, 1.0));
  }

  // Typing and idle, signal against polling.
  TypingStats mode[2];
  for (int poll = 0; poll < 2; ++poll) {
    screens.push_back(std::make_unique<FakeScreen>(W, H));
    FakeScreen& screen = *screens.back();
    paintBackdrop(screen);
    hostTiming t;
    t.pollScreen = poll == 1;
    hosts.push_back(std::make_unique<HostOn>(rig, screen, t));
    HostOn& h = *hosts.back();
    rig.run([&] { return watchTyping(rig.v.get(), h.l->addr(), pass, &screen, &mode[poll], 60, 3s); });
    std::this_thread::sleep_for(200ms);
  }
  const auto& sig = mode[0];
  const auto& pol = mode[1];
  double sMed = pct(sig.latencyMs, 0.5), pMed = pct(pol.latencyMs, 0.5);
  std::printf("session: typing, one small change every 100 ms on 1920x1080 (%zu and %zu changes seen)\n",
              sig.latencyMs.size(), pol.latencyMs.size());
  std::printf("  change -> frame end, change signal  median %.2f ms, p95 %.2f ms\n", sMed, pct(sig.latencyMs, 0.95));
  std::printf("  change -> frame end, polling        median %.2f ms, p95 %.2f ms\n", pMed, pct(pol.latencyMs, 0.95));
  std::printf("  median ratio signal/polling  %.3f (goal <= 0.25; signal median goal <= 8 ms)\n",
              pMed > 0 ? sMed / pMed : 0.0);
  std::printf("session: idle, whole process CPU  signal %.2f%%, polling %.2f%%, ratio %.3f (goal <= 0.2)\n",
              sig.idleCpu * 100, pol.idleCpu * 100, pol.idleCpu > 0 ? sig.idleCpu / pol.idleCpu : 0.0);
  rig.pool.stop();  // before the hosts and screens go
  return 0;
}
