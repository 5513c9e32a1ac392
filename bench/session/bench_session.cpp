// Host and viewer in one process over loopback: a 1920 x 1080 screen whose
// 640 x 360 region changes at every grab, the viewer acknowledging each
// update as its frame end arrives. Prints updates per second (the pacing
// limit is about 15), CPU time per update for the whole process (host and
// viewer together, so an upper bound for the host), and the time from the
// start of a grab to that update's frame end at the viewer.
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
#include "network/tcp.h"
#include "task/iopool.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Paints a fresh pattern into the changing region at every capture and
// remembers when each capture started.
class ChangingScreen : public FakeScreen {
 public:
  ChangingScreen() : FakeScreen(1920, 1080) {
    // A desktop-like backdrop: a gradient and some flat panels.
    for (int y = 0; y < 1080; y += 8)
      fill(Rect{0, y, 1920, y + 8}, static_cast<std::uint32_t>((y / 8) * 0x010101 % 0xffffff));
    fill(Rect{100, 100, 900, 700}, 0xf0f0f0);
  }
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
    Clock::time_point best{};
    for (auto it = starts_.rbegin(); it != starts_.rend(); ++it)
      if (*it <= t) {
        best = *it;
        break;
      }
    return best;
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
  std::atomic<int> frame_{0};
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Stats {
  int updates = 0;
  std::vector<double> latencyMs;
};

awaitable<void> viewAndAck(viewer* v, std::string addr, std::string pass, ChangingScreen* scr, Stats* st,
                           Clock::duration length) {
  if (auto err = co_await v->connect(addr, pass)) {
    std::fprintf(stderr, "connect: %s\n", err.message().c_str());
    co_return;
  }
  auto s = v->current();
  auto end = Clock::now() + length;
  while (Clock::now() < end) {
    auto r = co_await receiveFor(s->events, 1s);
    if (r.why != Wake::item) continue;
    if ((*r.item)[0] != 'E') continue;
    auto now = Clock::now();
    // The update that just ended was grabbed by the latest capture that
    // began before its tiles arrived; with one update in flight at a time
    // that is the latest capture before now.
    auto start = scr->startBefore(now);
    st->updates++;
    st->latencyMs.push_back(std::chrono::duration<double, std::milli>(now - start).count());
    co_await s->k->Send(msgAck, std::string_view{});
  }
  co_await v->disconnect();
}

}  // namespace

int main() {
  tuneAllocator();  // as the program does
  auto dir = fs::temp_directory_path() / ("yarvo-bench-session-" + std::to_string(::getpid()));
  fs::create_directories(dir / "h");
  fs::create_directories(dir / "v");
  logOpen((dir / "yarvo.log").string());

  // The program's I/O threads: one io_context each, connections spread over them.
  ioPool pool(4);
  Executor ex = pool.first();

  App hostApp((dir / "h").string(), loadConfig((dir / "h").string()));
  hostApp.NewPassword();
  App viewApp((dir / "v").string(), loadConfig((dir / "v").string()));
  viewApp.net = newDirectNet(ex, "0", pool.picker());

  ChangingScreen screen;
  Platform hp;
  hp.screen = &screen;
  host h(hostApp, hp);
  h.setDownloads((dir / "hd").string());
  viewer v(viewApp, Platform{});
  v.setDownloads((dir / "vd").string());

  auto l = tcpListen(ex, "127.0.0.1:0", pool.picker());
  if (!l.ok()) return 1;
  asio::co_spawn(ex, h.serve(l.value, nullptr), asio::detached);

  // A short warm-up, then the measured run.
  Stats warm, st;
  std::promise<void> done1, done2;
  asio::co_spawn(ex, viewAndAck(&v, l.value->addr(), hostApp.Password(), &screen, &warm, 1s),
                 [&](std::exception_ptr) { done1.set_value(); });
  done1.get_future().wait();
  std::this_thread::sleep_for(300ms);

  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  asio::co_spawn(ex, viewAndAck(&v, l.value->addr(), hostApp.Password(), &screen, &st, 5s),
                 [&](std::exception_ptr) { done2.set_value(); });
  done2.get_future().wait();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;

  std::sort(st.latencyMs.begin(), st.latencyMs.end());
  auto pct = [&](double p) {
    return st.latencyMs.empty() ? 0.0 : st.latencyMs[std::min(st.latencyMs.size() - 1, std::size_t(p * st.latencyMs.size()))];
  };
  std::printf("session: 1920x1080, 640x360 region changing every frame\n");
  std::printf("  updates per second      %6.1f   (goal >= 14; pacing limit ~15)\n", st.updates / secs);
  std::printf("  CPU per update          %6.2f ms (whole process: host + viewer)\n",
              st.updates ? cpu * 1000 / st.updates : 0.0);
  std::printf("  grab start -> frame end  median %.2f ms, p95 %.2f ms, max %.2f ms (goal <= 25 ms)\n", pct(0.5),
              pct(0.95), st.latencyMs.empty() ? 0.0 : st.latencyMs.back());

  l.value->close();
  pool.stop();
  fs::remove_all(dir);
  return 0;
}
