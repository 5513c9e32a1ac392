// Phone mode through the relay link against the phone port directly, with
// a relay of our own in the process: it takes the PC's registration and
// carries each connection of its public port in one yamux stream, as the
// relay service does (no prefix to strip here).
//
// - A 64 MiB download (a 64 MiB "logo.png"), both ways of reaching the PC.
// - Screen updates per second on "/pws" through the relay, a 640 x 360
//   region of a 1920 x 1080 fake screen changing at every grab, against
//   the pace limit (12.5 a second).
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "log/log.h"
#include "phone/phone.h"
#include "../phone/phone_bench.h"
#include "platform/fake/screen_fake.h"
#include "proto/json.h"
#include "task/iopool.h"
#include "yamux/ws_stream.h"
#include "yamux/yamux.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using bench::ChangingScreen;
using bench::loginToken;
constexpr std::size_t kBig = 64u << 20;

struct relay {
  explicit relay(Executor ex)
      : reg(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        pub(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  tcp::acceptor reg, pub;
  std::mutex mu;
  std::shared_ptr<yamux::session> sess;
  std::shared_ptr<yamux::session> current() {
    std::lock_guard lk(mu);
    return sess;
  }
};

awaitable<void> registrations(relay* r) {
  for (;;) {
    auto [ec, sock] = co_await r->reg.async_accept(useAwait);
    if (ec) co_return;
    auto ws = std::make_shared<wsOwnPlain>(beast::tcp_stream(std::move(sock)));
    auto [aec] = co_await ws->async_accept(useAwait);
    if (aec) continue;
    auto s = yamux::session::start(wsByteStream(ws, "127.0.0.1:1", 0), {.client = true});
    std::lock_guard lk(r->mu);
    r->sess = s;
  }
}

awaitable<void> pump(std::shared_ptr<tcp::socket> from, StreamPtr to) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), useAwait);
    if (ec) break;
    if (co_await to->writeAll(asio::buffer(buf.data(), n))) break;
  }
  to->close();
}

awaitable<void> pumpBack(StreamPtr from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await from->readSome(asio::buffer(buf));
    if (!r.ok()) break;
    auto [ec, n] = co_await asio::async_write(*to, asio::buffer(buf.data(), r.value), useAwait);
    if (ec) break;
  }
  error_code ec;
  to->shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> publicSide(relay* r) {
  for (;;) {
    auto [ec, sock] = co_await r->pub.async_accept(useAwait);
    if (ec) co_return;
    auto s = r->current();
    if (!s) continue;
    auto st = co_await s->open();
    if (!st.ok()) continue;
    auto c = std::make_shared<tcp::socket>(std::move(sock));
    c->set_option(tcp::no_delay(true));
    auto ex = co_await asio::this_coro::executor;
    spawnDetached(ex, pump(c, st.value));
    spawnDetached(ex, pumpBack(st.value, c));
  }
}

tcp::socket dial(asio::io_context& ctx, int port) {
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  s.set_option(tcp::no_delay(true));
  return s;
}

// Seconds for one GET of the big file, or a negative number when it failed.
double download(int port) {
  asio::io_context ctx;
  auto s = dial(ctx, port);
  http::request<http::empty_body> req{http::verb::get, "/logo.png", 11};
  req.set(http::field::host, "127.0.0.1");
  auto t0 = Clock::now();
  http::write(s, req);
  beast::flat_buffer b;
  http::response_parser<http::string_body> p;
  p.body_limit(kBig * 2);
  error_code ec;
  http::read(s, b, p, ec);
  if (ec || p.get().body().size() != kBig) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double updatesPerSecond(int port, const std::string& token, ChangingScreen& screen) {
  asio::io_context ctx;
  websocket::stream<tcp::socket> ws(dial(ctx, port));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/pws?t=" + token);
  std::atomic<std::uint64_t> updates{0};
  std::thread reader([&] {
    for (;;) {
      beast::flat_buffer b;
      error_code ec;
      ws.read(b, ec);
      if (ec) return;
      if (ws.got_text()) continue;
      if (b.size() == 1 && *static_cast<const char*>(b.cdata().data()) == 'E') {
        updates++;
        ws.text(true);
        ws.write(asio::buffer(std::string_view("ack")), ec);
      }
    }
  });
  std::this_thread::sleep_for(500ms);
  screen.video = true;
  screen.fill(Rect{640, 360, 1280, 720}, 0x808080);
  auto u0 = updates.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(4s);
  double ups = double(updates.load() - u0) / std::chrono::duration<double>(Clock::now() - t0).count();
  screen.video = false;
  error_code ec;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  reader.join();
  return ups;
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / ("yarvo-bench-relay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  logOpen((dir / "yarvo.log").string());
  int port;
  {
    asio::io_context c;
    tcp::acceptor a(c, tcp::endpoint(tcp::v4(), 0));
    port = a.local_endpoint().port();
  }
  ::setenv("YARVO_PHONE_PORT", std::to_string(port).c_str(), 1);

  ioPool relayPool(1);
  relay r(relayPool.first());
  spawnDetached(relayPool.first(), registrations(&r));
  spawnDetached(relayPool.first(), publicSide(&r));
  ::setenv("YARVO_RELAY", ("ws://127.0.0.1:" + std::to_string(r.reg.local_endpoint().port()) + "/r").c_str(), 1);
  ::setenv("YARVO_RELAY_KEY", "bench", 1);
  int pubPort = r.pub.local_endpoint().port();

  static std::string big(kBig, 'x');
  static uiFS files = {{"phone.html", "<html></html>"}, {"logo.png", big}};
  ioPool pool(4);
  ChangingScreen screen;
  Platform plat;
  plat.screen = &screen;
  phoneDeps deps;
  deps.name = [] { return std::string("bench"); };
  deps.control = [] { return true; };
  auto pm = newPhone(std::move(deps), plat, pool.first(), pool.picker(), files);
  if (auto err = pm->Set(true)) {
    std::fprintf(stderr, "phone: %s\n", err.message().c_str());
    return 1;
  }
  for (int i = 0; i < 500 && pm->state()["net"]["status"] != "online"; ++i) std::this_thread::sleep_for(10ms);
  if (pm->state()["net"]["status"] != "online") {
    std::fprintf(stderr, "relay link: %s\n", pm->state()["net"].dump().c_str());
    return 1;
  }

  double direct = 1e9, relayed = 1e9;
  for (int i = 0; i < 3; ++i) {
    direct = std::min(direct, download(port));
    relayed = std::min(relayed, download(pubPort));
  }
  std::printf("phone 64 MiB download: direct %.3f s (%.0f MiB/s), through the relay %.3f s (%.0f MiB/s), %.2fx the direct time\n",
              direct, 64 / direct, relayed, 64 / relayed, relayed / direct);
  std::string token = loginToken(pubPort, pm->pinForTest());
  double ups = updatesPerSecond(pubPort, token, screen);
  std::printf("phone video 640x360 of 1920x1080 through the relay: %.1f updates/s (%.2f of the 12.5/s pace limit)\n", ups,
              ups / 12.5);
  (void)pm->Set(false);
  fs::remove_all(dir);
  return 0;
}
