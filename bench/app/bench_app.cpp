// Start-up pieces that sit on hot or user-visible paths, each against a
// baseline measured in the same run: a keep-alive request to the UI server
// against a bare loopback server answering the same bytes; a password check
// with a fixed password set against one bare PBKDF2 call; saving the
// settings against a plain write of the same bytes.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/config.h"
#include "app/secret.h"
#include "app/uiserver.h"

using namespace yarvo;
using tcp = asio::ip::tcp;
using namespace std::chrono;

namespace {

template <class F>
double timeIt(int n, F f) {
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return duration<double, std::micro>(steady_clock::now() - t0).count() / n;
}

const std::string kReq = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The bare baseline: read a header, write a canned 404, over and over.
void bareServer(tcp::acceptor& acc, const std::string& canned) {
  tcp::socket s = acc.accept();
  asio::streambuf buf;
  for (;;) {
    error_code ec;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    buf.consume(buf.size());
    asio::write(s, asio::buffer(canned), ec);
    if (ec) return;
  }
}

double roundTrips(unsigned short port, int n) {
  asio::io_context io;
  tcp::socket c(io);
  c.connect({asio::ip::make_address("127.0.0.1"), port});
  c.set_option(tcp::no_delay(true));
  asio::streambuf buf;
  return timeIt(n, [&] {
    asio::write(c, asio::buffer(kReq));
    asio::read_until(c, buf, "not found");
    buf.consume(buf.size());
  });
}

}  // namespace

int main() {
  constexpr int kRequests = 20000;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto ui = uiServer::listen(io.get_executor(), "127.0.0.1:0");
  if (ui.err) return 1;
  ui.value->serve(uiNotFound);
  auto uiPort = static_cast<unsigned short>(std::stoi(ui.value->addr().substr(10)));

  asio::io_context bareIo;
  tcp::acceptor acc(bareIo, {asio::ip::make_address("127.0.0.1"), 0});
  std::string canned =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\nnot found";
  std::thread bare([&] { bareServer(acc, canned); });
  double bareUs = roundTrips(acc.local_endpoint().port(), kRequests);
  double uiUs = roundTrips(uiPort, kRequests);
  bare.join();
  std::printf("ui request round trip: %.1f us, bare loopback server %.1f us, ratio %.2f\n", uiUs, bareUs, uiUs / bareUs);

  Config c;
  c.ID = "123456789";
  c.Name = "bench";
  char tmpl[] = "/tmp/yarvo-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  App app(dir, c);
  app.NewPassword();
  app.SetFixedPass("correct horse battery");
  std::string salt = randomBytes(16), key(32, '\0');
  double bareKdf = timeIt(5, [&] {
    PKCS5_PBKDF2_HMAC("wrong horse battery", 19, reinterpret_cast<const unsigned char*>(salt.data()), 16, kPassIterations,
                      EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
  });
  double check = timeIt(5, [&] { (void)app.CheckPass("wrong horse battery"); });
  std::printf("password check: %.1f ms, bare PBKDF2 %.1f ms, ratio %.2f\n", check / 1000, bareKdf / 1000,
              check / bareKdf);

  std::string text = configText(app.cfg);
  double plain = timeIt(200, [&] { std::ofstream(dir + "/plain.json", std::ios::binary) << text; });
  double save = timeIt(200, [&] { saveConfig(dir, app.cfg); });
  std::printf("settings save (temp file, fsync, rename): %.1f us, plain overwrite %.1f us, ratio %.1f\n", save, plain,
              save / plain);

  std::remove((dir + "/plain.json").c_str());
  std::remove((dir + "/config.json").c_str());
  std::remove(dir.c_str());
  ui.value->close();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
