// Screen updates through the viewer page's socket: tile records sent by a
// bare host, read by the viewer, pumped over "/ws" and read by a WebSocket
// client, as a ratio against the same bytes written on a plain loopback
// socket in the same run.
//
// The bare host keeps a few updates in flight and waits for the page's
// acknowledgements beyond that, as a real host waits for each one: without
// the page's pace it would outrun the viewer's bounded event queue, which
// then drops updates the page never sees.
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/uiserver.h"
#include "host/host.h"
#include "log/log.h"
#include "network/direct.h"
#include "stream/tcp.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "routes/routes.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr int kUpdates = 200;
constexpr int kTilesPerUpdate = 10;
constexpr std::size_t kTile = 24000;  // a typical 64 x 64 JPEG run of a busy screen
constexpr int kRuns = 3;
// Updates in flight (about 1 MB), so the pipe stays full whatever the round trip.
constexpr int kWindow = 4;

struct peer {
  explicit peer(Executor ex) : acks(ex, kWindow) {}
  ListenerPtr l;
  std::promise<std::shared_ptr<conn>> ready;
  Channel<char> acks;
};

awaitable<void> admit(std::shared_ptr<peer> p) {
  auto s = co_await p->l->accept();
  auto k = newConn(s.value);
  (void)co_await k->Read();
  co_await k->SendJSON(msgHelloOK, encode(helloOK{1280, 800, "bench", 1, 0}));
  p->ready.set_value(k);
  for (;;) {
    auto f = co_await k->Read();  // acks, refresh requests and pings
    if (!f.ok()) break;
    if (f.value.kind == msgAck) co_await p->acks.send(1);
  }
  p->acks.close();
}

awaitable<void> burst(std::shared_ptr<conn> k, std::shared_ptr<peer> p) {
  std::string tile(kTile, 'x');
  for (int u = 0; u < kUpdates; ++u) {
    if (u >= kWindow && !co_await p->acks.receive()) co_return;
    for (int t = 0; t < kTilesPerUpdate; ++t) co_await k->Send(msgTiles, std::string_view(tile));
    co_await k->Send(msgFrameEnd, std::string_view());
  }
}

template <class T>
T wait(asio::io_context& io, awaitable<T> a) {
  return asio::co_spawn(io, std::move(a), asio::use_future).get();
}

double rawSeconds(std::size_t total) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread reader([&] {
    tcp::socket s = acc.accept();
    std::vector<char> buf(262144);
    std::size_t got = 0;
    error_code ec;
    while (got < total && !ec) got += s.read_some(asio::buffer(buf), ec);
  });
  tcp::socket c(io);
  c.connect(acc.local_endpoint());
  std::string chunk(kTile, 'x');
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) asio::write(c, asio::buffer(chunk));
  reader.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / ("yarvo-bench-routes-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  logOpen((dir / "yarvo.log").string());
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  App app(dir.string(), loadConfig(dir.string()));
  app.token = "00112233445566778899aabbccddeeff";
  app.net = newDirectNet(io.get_executor(), "0");
  auto view = std::make_shared<viewer>(app, Platform{});
  std::shared_ptr<host> noHost;
  auto ui = uiServer::listen(io.get_executor(), "127.0.0.1:0");
  auto r = routes(uiParts{app, noHost, view}, embeddedUI(), ui.value->addr());
  ui.value->serve([r](beast::tcp_stream& s, beast::flat_buffer& b, uiHeaderParser& p) { return r->handle(s, b, p); });

  const std::size_t total = std::size_t(kUpdates) * kTilesPerUpdate * (kTile + 1);
  double best = 1e9, bestRaw = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    auto p = std::make_shared<peer>(io.get_executor());
    p->l = tcpListen(io.get_executor(), "127.0.0.1:0").value;
    asio::co_spawn(io, admit(p), asio::detached);
    auto fut = p->ready.get_future();
    auto err = wait(io, view->connect(p->l->addr(), ""));
    if (err) {
      std::printf("connect: %s\n", err.message().c_str());
      return 1;
    }
    auto k = fut.get();

    asio::io_context cio;
    websocket::stream<tcp::socket> ws(cio);
    auto addr = ui.value->addr();
    auto colon = addr.rfind(':');
    ws.next_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
    ws.handshake(addr, "/ws?t=" + app.token);
    beast::flat_buffer b;
    ws.read(b);  // hello

    auto t0 = Clock::now();
    asio::co_spawn(io, burst(k, p), asio::detached);
    int frames = 0;
    while (frames < kUpdates * (kTilesPerUpdate + 1)) {
      b.clear();
      ws.read(b);
      ++frames;
      if (b.size() == 1 && static_cast<const char*>(b.cdata().data())[0] == 'E') {
        ws.text(true);
        ws.write(asio::buffer(std::string_view("ack")));
        ws.binary(true);
      }
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    bestRaw = std::min(bestRaw, rawSeconds(total));
    error_code ec;
    ws.close(websocket::close_code::normal, ec);
    wait(io, view->disconnect());
    p->l->close();
    std::this_thread::sleep_for(100ms);
  }
  double mb = double(total) / 1e6;
  std::printf("ws pump: %d updates of %d x %zu-byte tiles: %.0f MB/s (%.0f updates/s); raw socket %.0f MB/s; "
              "ratio %.2f of raw\n",
              kUpdates, kTilesPerUpdate, kTile, mb / best, kUpdates / best, mb / bestRaw, bestRaw / best);
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
  return 0;
}
