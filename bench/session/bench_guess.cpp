// A running session while strangers guess passwords. The host has a fixed
// password, so every check is a real key derivation. Fifty callers, each
// from its own loopback address, try wrong passwords over and over; the
// session's update rate is compared with the rate without them, measured in
// the same run.
//
// Two guessing runs. In the first the guessers call the host that runs the
// session: a host in session answers them without a check, so this shows
// what the crowd of connections costs. In the second they call a second
// host in the same process, one with its limits lifted and no session, so
// both password threads derive keys the whole time next to the session:
// that shows the checks do not queue the session's grabs behind them.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/config.h"
#include "host/host.h"
#include "log/log.h"
#include "stream/tcp.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "task/iopool.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A 1280 x 720 desktop whose middle changes at every grab.
class ChangingScreen : public FakeScreen {
 public:
  ChangingScreen() : FakeScreen(1280, 720) { fill(Rect{0, 0, 1280, 720}, 0x336699); }
  Error capture(const Rect& r, CapturedImage& out) override {
    int n = frame_++;
    for (int y = 180; y < 540; y += 20)
      fill(Rect{320, y, 960, y + 20}, static_cast<std::uint32_t>(((y + n * 7) * 2654435761u) & 0xffffff));
    return FakeScreen::capture(r, out);
  }

 private:
  std::atomic<int> frame_{0};
};

// Reads the session and acknowledges every update until `until`, noting
// when each update ended; -1 when it was not let in.
awaitable<int> watch(std::string addr, std::string pass, Clock::time_point until, std::vector<Clock::time_point>* ends) {
  auto d = co_await tcpDial(addr, Clock::now() + 2s);
  if (!d.ok()) co_return -1;
  auto k = newConn(d.value);
  co_await k->SendJSON(msgHello, encode(helloMsg{1, "bench", "111222333", pass}));
  bool in = false;
  while (Clock::now() < until) {
    k->stream().setReadDeadline(Clock::now() + 5s);
    auto f = co_await k->Read();
    if (!f.ok()) break;
    if (f.value.kind == msgHelloOK) in = true;
    if (f.value.kind == msgRefused) break;
    if (f.value.kind == msgFrameEnd) {
      ends->push_back(Clock::now());
      co_await k->Send(msgAck, std::string_view{});
    }
  }
  co_await k->Send(msgBye, std::string_view("viewer left"));
  co_await sleepFor(50ms);
  k->Close(Error::none());
  co_return in ? 0 : -1;
}

// One guesser: dial from `from`, send a wrong password, read the answer,
// again until `until`.
awaitable<void> guess(std::string from, std::string to, Clock::time_point until, std::atomic<int>* tries) {
  auto colon = to.rfind(':');
  asio::ip::tcp::endpoint dst(asio::ip::make_address(to.substr(0, colon)),
                              static_cast<unsigned short>(std::stoi(to.substr(colon + 1))));
  while (Clock::now() < until) {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    error_code ec;
    s.open(asio::ip::tcp::v4(), ec);
    if (!ec) s.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (ec) co_return;
    auto [cec] = co_await s.async_connect(dst, useAwait);
    if (cec) {
      co_await sleepFor(10ms);
      continue;
    }
    auto k = newConn(tcpStreamFromSocket(std::move(s)));
    co_await k->SendJSON(msgHello, encode(helloMsg{1, "guesser", "999888777", "not-the-password"}));
    k->stream().setReadDeadline(Clock::now() + 10s);
    (void)co_await k->Read();
    k->Close(Error::none());
    tries->fetch_add(1);
  }
}

struct Run {
  double rate = 0;
  int tries = 0;
  int checks = 0;
};

// The session is let in first, then the guessers start (against guessAddr,
// or the session's host when empty); the rate counts the updates while they run.
Run measure(Executor ex, Executor guessEx, const std::string& addr, const std::string& pass, int guessers,
            std::string guessAddr, Clock::duration length, std::atomic<int>* checks) {
  if (guessAddr.empty()) guessAddr = addr;
  auto start = Clock::now() + 500ms;
  auto until = start + length;
  std::atomic<int> tries{0};
  std::vector<Clock::time_point> ends;
  auto session = asio::co_spawn(ex, watch(addr, pass, until, &ends), asio::use_future);
  std::this_thread::sleep_until(start);
  int before = checks->load();
  std::vector<std::future<void>> gs;
  for (int i = 0; i < guessers; ++i)
    gs.push_back(asio::co_spawn(guessEx, guess("127.0.1." + std::to_string(i + 2), guessAddr, until, &tries),
                                asio::use_future));
  if (session.get() < 0) std::fprintf(stderr, "the session was not let in\n");
  for (auto& g : gs) g.wait();
  int n = static_cast<int>(std::count_if(ends.begin(), ends.end(), [&](auto t) { return t >= start; }));
  std::this_thread::sleep_for(500ms);  // the host lets the last guessers go
  return Run{n / std::chrono::duration<double>(length).count(), tries.load(), checks->load() - before};
}

}  // namespace

int main() {
  tuneAllocator();
  auto dir = fs::temp_directory_path() / ("yarvo-bench-guess-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  logOpen((dir / "yarvo.log").string());

  ioPool pool(4);
  asio::io_context clientIo, guessIo;
  auto cg = asio::make_work_guard(clientIo);
  auto gg = asio::make_work_guard(guessIo);
  std::thread clientThread([&] { clientIo.run(); });
  std::thread guessThread([&] { guessIo.run(); });

  App app(dir.string(), loadConfig(dir.string()));
  app.NewPassword();
  if (auto err = app.SetFixedPass("a fixed password for the bench")) {
    std::fprintf(stderr, "fixed password: %s\n", err.message().c_str());
    return 1;
  }
  std::atomic<int> checks{0};
  App* ap = &app;
  auto counted = [ap, &checks](const std::string& pw) {
    checks++;
    return ap->CheckPass(pw);
  };

  ChangingScreen shippedScreen, liftedScreen;
  Platform p1, p2;
  p1.screen = &shippedScreen;
  p2.screen = &liftedScreen;
  host shipped(app, p1);
  hostTiming lifted;
  lifted.lockoutAfter = 1 << 30;
  lifted.pcAfter = 1 << 30;
  host unlimited(app, p2, lifted);
  shipped.setPassCheck(counted);
  unlimited.setPassCheck(counted);
  shipped.setDownloads((dir / "d1").string());
  unlimited.setDownloads((dir / "d2").string());

  auto l1 = tcpListen(pool.first(), "127.0.0.1:0", pool.picker());
  auto l2 = tcpListen(pool.first(), "127.0.0.1:0", pool.picker());
  if (!l1.ok() || !l2.ok()) return 1;
  asio::co_spawn(pool.first(), shipped.serve(l1.value, nullptr), asio::detached);
  asio::co_spawn(pool.first(), unlimited.serve(l2.value, nullptr), asio::detached);

  auto pass = app.Password();
  auto ex = clientIo.get_executor();
  auto gex = guessIo.get_executor();
  auto a1 = l1.value->addr(), a2 = l2.value->addr();
  measure(ex, gex, a1, pass, 0, "", 1s, &checks);  // warm-up
  auto quiet = measure(ex, gex, a1, pass, 0, "", 5s, &checks);
  auto same = measure(ex, gex, a1, pass, 50, "", 5s, &checks);
  auto beside = measure(ex, gex, a1, pass, 50, a2, 5s, &checks);

  auto ratio = [&](const Run& r) { return quiet.rate > 0 ? r.rate / quiet.rate : 0.0; };
  std::printf("session under password guessing: 1280x720, 640x360 changing every grab, 50 guessers\n");
  std::printf("  updates per second, quiet                       %6.1f\n", quiet.rate);
  std::printf("  guessers calling the session's host             %6.1f   ratio %.2f (goal >= 0.9); %d tries, %d checks\n",
              same.rate, ratio(same), same.tries, same.checks);
  std::printf("  guessers checked beside it (both threads busy)  %6.1f   ratio %.2f (goal >= 0.9); %d tries, %d checks\n",
              beside.rate, ratio(beside), beside.tries, beside.checks);

  l1.value->close();
  l2.value->close();
  cg.reset();
  gg.reset();
  clientIo.stop();
  guessIo.stop();
  clientThread.join();
  guessThread.join();
  pool.stop();
  fs::remove_all(dir);
  return 0;
}
