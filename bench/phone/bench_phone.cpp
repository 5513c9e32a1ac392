// The phone's screen stream over loopback, on a 1920 x 1080 fake screen,
// a WebSocket phone acknowledging each update as its "E" arrives.
//
// - Video: a 640 x 360 region changes at every grab. Updates per second
//   against the pacing limit (one grab per 80 ms, 12.5 a second), and bytes
//   per update against the region's raw pixels.
// - Typing: one small change every 200 ms; the time from the change to the
//   "E" of the update that brings it, at the phone's socket, against the
//   pace (the longest a change can wait for its grab).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "log/log.h"
#include "phone/phone.h"
#include "phone_bench.h"
#include "platform/fake/screen_fake.h"
#include "proto/json.h"
#include "task/iopool.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using bench::ChangingScreen;
using bench::loginToken;

int freePort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / ("yarvo-bench-phone-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  logOpen((dir / "yarvo.log").string());
  int port = freePort();
  ::setenv("YARVO_PHONE_PORT", std::to_string(port).c_str(), 1);

  ioPool pool(4);
  ChangingScreen screen(true);
  Platform plat;
  plat.screen = &screen;
  phoneDeps deps;
  deps.name = [] { return std::string("bench"); };
  deps.control = [] { return true; };
  auto pm = newPhone(std::move(deps), plat, pool.first(), pool.picker());
  if (auto err = pm->Set(true)) {
    std::fprintf(stderr, "phone: %s\n", err.message().c_str());
    return 1;
  }

  std::string token = loginToken(port, pm->pinForTest());
  asio::io_context ctx;
  websocket::stream<tcp::socket> ws(ctx);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // As a browser's socket: no Nagle delay on the small "ack".
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/pws?t=" + token);

  // Reads updates, acknowledging each at once; counts them and their bytes,
  // and notes when each "E" arrived.
  std::mutex mu;
  std::vector<Clock::time_point> ends;
  std::atomic<std::uint64_t> updates{0}, bytes{0};
  std::atomic<bool> quit{false};
  std::thread reader([&] {
    std::uint64_t inUpdate = 0;
    for (;;) {
      beast::flat_buffer b;
      error_code ec;
      ws.read(b, ec);
      if (ec || quit) return;
      if (ws.got_text()) continue;
      inUpdate += b.size();
      if (b.size() == 1 && *static_cast<const char*>(b.cdata().data()) == 'E') {
        {
          std::lock_guard lk(mu);
          ends.push_back(Clock::now());
        }
        updates++;
        bytes += inUpdate;
        inUpdate = 0;
        ws.text(true);
        ws.write(asio::buffer(std::string_view("ack")), ec);
      }
    }
  });
  std::this_thread::sleep_for(500ms);  // the first full update

  // Video.
  screen.video = true;
  // The region changes at every capture; this change starts the first one.
  screen.fill(Rect{640, 360, 1280, 720}, 0x808080);
  auto u0 = updates.load();
  auto b0 = bytes.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(4s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto nu = updates.load() - u0;
  auto nb = bytes.load() - b0;
  screen.video = false;
  std::vector<double> gaps;
  {
    std::lock_guard lk(mu);
    for (std::size_t i = ends.size() - nu + 1; i < ends.size(); ++i) gaps.push_back(ms(ends[i] - ends[i - 1]));
  }
  std::this_thread::sleep_for(300ms);
  double ups = nu / secs;
  double perUpdate = nu ? double(nb) / double(nu) : 0;
  std::printf("phone video 640x360 of 1920x1080: %.1f updates/s (%.2f of the 12.5/s pace limit), "
              "%.0f bytes/update (%.3f of the region's %d raw bytes)\n",
              ups, ups / 12.5, perUpdate, perUpdate / (640.0 * 360 * 4), 640 * 360 * 4);
  std::printf("  gap between updates: min %.1f ms, median %.1f ms, p90 %.1f ms, max %.1f ms\n", pct(gaps, 0),
              pct(gaps, 0.5), pct(gaps, 0.9), pct(gaps, 1));

  // Typing.
  std::vector<double> lat;
  for (int i = 0; i < 30; ++i) {
    std::size_t seen;
    {
      std::lock_guard lk(mu);
      seen = ends.size();
    }
    auto at = Clock::now();
    int col = i % 30;
    screen.fill(Rect{col * 64 + 20, 8 * 64 + 20, col * 64 + 28, 8 * 64 + 36}, i % 2 ? 0x202020 : 0xe0e0e0);
    for (int k = 0; k < 200; ++k) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lk(mu);
      if (ends.size() > seen) {
        lat.push_back(ms(ends[seen] - at));
        break;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  std::printf("phone typing, change to frame end at the phone's socket: median %.1f ms, p90 %.1f ms "
              "(%.2f and %.2f of the 80 ms pace), %zu of 30 seen\n",
              pct(lat, 0.5), pct(lat, 0.9), pct(lat, 0.5) / 80, pct(lat, 0.9) / 80, lat.size());

  quit = true;
  (void)pm->Set(false);
  reader.join();
  pool.stop();
  fs::remove_all(dir);
  return 0;
}
