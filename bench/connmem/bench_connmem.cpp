// What callers who never get in cost a host: resident memory of this very
// process (from /proc/self/statm) before and after a crowd of connections
// to a real host's direct listener. Each workload runs in a child process of
// its own, so memory freed by one cannot be handed out again to the next
// and hide its cost.
//
//  idle:  1000 connections from 16 loopback addresses that say nothing.
//  hello: 64 connections that announce a 16 MiB hello and send one byte.
//  body:  the same against admitted conns read with plain Read(), as a
//         viewer reads a hostile host: the body buffer grows with the bytes.
//
// The callers' sockets live in this process too, so the figures are an
// upper bound for the host's share.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "host/host.h"
#include "stream/tcp.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "task/iopool.h"

using namespace yarvo;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A caller: a plain socket from 127.0.0.(1 + from), blocking, never read.
std::unique_ptr<tcp::socket> callFrom(asio::io_context& io, int from, const tcp::endpoint& to) {
  auto s = std::make_unique<tcp::socket>(io);
  s->open(tcp::v4());
  s->bind({asio::ip::make_address_v4("127.0.0." + std::to_string(1 + from)), 0});
  s->connect(to);
  return s;
}

// Still connected: the host has not closed its end (no EOF waiting).
bool held(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::size_t countHeld(std::vector<std::unique_ptr<tcp::socket>>& all) {
  std::size_t n = 0;
  for (auto& s : all) n += held(*s) ? 1 : 0;
  return n;
}

struct hostRig {
  ioPool io{4};
  fs::path dir;
  std::unique_ptr<App> app;
  FakeScreen screen{1280, 720};
  std::unique_ptr<host> h;
  ListenerPtr l;
  Signal stop{io.first()};
  tcp::endpoint ep;

  hostRig() {
    dir = fs::temp_directory_path() / ("yarvo-connmem-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    app = std::make_unique<App>(dir.string(), loadConfig(dir.string()));
    app->NewPassword();
    Platform p;
    p.screen = &screen;
    h = std::make_unique<host>(*app, p);
    auto r = tcpListen(io.first(), "127.0.0.1:0", io.picker());
    if (!r.ok()) throw std::runtime_error(r.err.message());
    l = r.value;
    ep = {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(l->addr().substr(10)))};
    asio::co_spawn(io.first(), h->serve(l, &stop), asio::detached);
  }
  ~hostRig() {
    stop.fire();
    l->close();
    io.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Waits until the number of callers still held has not changed for a while.
std::size_t settle(std::vector<std::unique_ptr<tcp::socket>>& all) {
  std::size_t last = countHeld(all);
  for (int quiet = 0, i = 0; quiet < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = countHeld(all);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

bool pass = true;
void report(const char* what, double value, double need) {
  bool ok = value <= need;
  pass = pass && ok;
  std::printf("%-58s %10.1f  (need <= %.0f) %s\n", what, value, need, ok ? "ok" : "FAIL");
  std::fflush(stdout);
}

int idleCrowd() {
  hostRig rig;
  asio::io_context callers;
  // The host's threads, its first connection and the allocator warmed up.
  {
    std::vector<std::unique_ptr<tcp::socket>> warm;
    for (int i = 0; i < 16; ++i) warm.push_back(callFrom(callers, i, rig.ep));
    settle(warm);
  }
  std::this_thread::sleep_for(300ms);
  std::size_t before = residentBytes();
  std::vector<std::unique_ptr<tcp::socket>> all;
  for (int i = 0; i < 1000; ++i) all.push_back(callFrom(callers, i % 16, rig.ep));
  std::size_t n = settle(all);
  std::size_t after = residentBytes();
  double grew = double(after > before ? after - before : 0);
  std::printf("idle: 1000 callers from 16 addresses, %zu held by the host, resident %.1f MB -> %.1f MB\n", n,
              before / 1e6, after / 1e6);
  report("idle: resident growth for 1000 callers, MB", grew / 1e6, 64);
  report("idle: resident bytes per held caller, KiB", n ? grew / n / 1024 : 0, 64);
  return pass ? 0 : 1;
}

int bigHellos() {
  hostRig rig;
  asio::io_context callers;
  {
    std::vector<std::unique_ptr<tcp::socket>> warm;
    for (int i = 0; i < 4; ++i) warm.push_back(callFrom(callers, i, rig.ep));
    settle(warm);
  }
  std::this_thread::sleep_for(300ms);
  std::size_t before = residentBytes();
  std::vector<std::unique_ptr<tcp::socket>> all;
  const std::uint8_t start[] = {msgHello, 0x01, 0, 0, 0, '{'};  // 16 MiB announced, one byte sent
  for (int i = 0; i < 64; ++i) {
    all.push_back(callFrom(callers, i % 4, rig.ep));
    asio::write(*all.back(), asio::buffer(start));
  }
  std::size_t n = settle(all);
  std::size_t after = residentBytes();
  double grew = double(after > before ? after - before : 0);
  std::printf("hello: 64 callers announcing 16 MiB, %zu still held, resident %.1f MB -> %.1f MB\n", n, before / 1e6,
              after / 1e6);
  report("hello: resident bytes per caller, KiB", grew / 64 / 1024, 64);
  return pass ? 0 : 1;
}

awaitable<void> readOne(std::shared_ptr<conn> k) {
  auto r = co_await k->Read();
  k->Close(r.err);
}

awaitable<void> acceptAdmitted(ListenerPtr l, std::shared_ptr<std::vector<std::shared_ptr<conn>>> held) {
  for (;;) {
    auto s = co_await l->accept();
    if (!s.ok()) co_return;
    auto k = newConn(s.value);
    held->push_back(k);
    spawnDetached(s.value->executor(), readOne(k));
  }
}

int bigBodies() {
  ioPool io(4);
  auto r = tcpListen(io.first(), "127.0.0.1:0", io.picker());
  if (!r.ok()) throw std::runtime_error(r.err.message());
  auto conns = std::make_shared<std::vector<std::shared_ptr<conn>>>();
  asio::co_spawn(io.first(), acceptAdmitted(r.value, conns), asio::detached);
  tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(r.value->addr().substr(10)))};
  asio::io_context callers;
  const std::uint8_t start[] = {msgTiles, 0x01, 0, 0, 0, 'T'};  // 16 MiB announced, one byte sent
  {
    auto warm = callFrom(callers, 0, ep);
    asio::write(*warm, asio::buffer(start));
    std::this_thread::sleep_for(300ms);
  }
  std::size_t before = residentBytes();
  std::vector<std::unique_ptr<tcp::socket>> all;
  for (int i = 0; i < 64; ++i) {
    all.push_back(callFrom(callers, i % 4, ep));
    asio::write(*all.back(), asio::buffer(start));
  }
  std::size_t n = settle(all);
  std::size_t after = residentBytes();
  double grew = double(after > before ? after - before : 0);
  std::printf("body: 64 admitted readers, each 16 MiB announced, %zu waiting, resident %.1f MB -> %.1f MB\n", n,
              before / 1e6, after / 1e6);
  report("body: resident bytes per waiting reader, KiB", grew / 64 / 1024, 512);
  r.value->close();
  io.stop();
  return pass ? 0 : 1;
}

// Runs one workload in a child process; true when it met its goals.
bool inChild(int (*work)()) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = work();
    } catch (const std::exception& e) {
      std::printf("failed: %s\n", e.what());
    }
    std::fflush(stdout);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();  // as the program does
  std::string only = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (only.empty() || only == "idle") ok = inChild(idleCrowd) && ok;
  if (only.empty() || only == "hello") ok = inChild(bigHellos) && ok;
  if (only.empty() || only == "body") ok = inChild(bigBodies) && ok;
  std::printf("bench_connmem: %s\n", ok ? "all goals met" : "some goals missed");
  return 0;
}
