// yarvo-server under a slow-head flood on the phone relay: many
// connections, each sending a request line and then one byte of its head a
// second, reconnecting whenever the server ends it. Figures beside the idle
// server's: its open descriptors, its memory (RSS) and how long /r/health
// takes to answer (median of 50), once with the descriptor limit as the
// bound and once with a small -max-conns.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "task/iopool.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr int kFlood = 3000;

int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

pid_t spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv{const_cast<char*>(YARVO_SERVER_BIN)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(YARVO_SERVER_BIN, argv.data());
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// One /r/health on a fresh connection: seconds, and the answer's body.
std::pair<double, std::string> health(int port) {
  asio::io_context io;
  tcp::socket s(io);
  auto t0 = std::chrono::steady_clock::now();
  error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {-1, ""};
  http::request<http::empty_body> req{http::verb::get, "/r/health", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res, ec);
  if (ec) return {-1, ""};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), res.body()};
}

struct figures {
  long fds = 0, rssKiB = 0;
  double healthMs = 0;
  int failed = 0;
  std::string last;
};

figures measure(pid_t pid, int port) {
  figures f;
  f.fds = descriptors(pid);
  f.rssKiB = rssKiB(pid);
  std::vector<double> t;
  for (int i = 0; i < 50; ++i) {
    auto [s, body] = health(port);
    if (s < 0) f.failed++;
    else t.push_back(s), f.last = body;
  }
  std::sort(t.begin(), t.end());
  f.healthMs = t.empty() ? -1 : t[t.size() / 2] * 1000;
  return f;
}

// One attacker's slot: a request line, then a byte a second, again and
// again. From its own source address, so per-address limits do not stop it.
awaitable<void> slowHead(int port, std::string from, std::atomic<bool>& stop, std::atomic<long>& ended) {
  auto ex = co_await asio::this_coro::executor;
  const std::string line = "GET /r/p/abcdefghijklmnopqrstuvwx27/ HTTP/1.1\r\n";
  while (!stop) {
    tcp::socket s(ex);
    error_code ec;
    s.open(tcp::v4(), ec);
    s.bind({asio::ip::make_address(from), 0}, ec);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, useAwait);
    if (cec) {
      asio::steady_timer t(ex, 100ms);
      co_await t.async_wait(useAwait);
      continue;
    }
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(line), useAwait);
    while (!wec && !stop) {
      asio::steady_timer t(ex, 1s);
      co_await t.async_wait(useAwait);
      auto [e2, k] = co_await asio::async_write(s, asio::buffer("X-Slow: 1\r\n", 1), useAwait);
      if (e2) break;
    }
    ended++;
  }
}

void printRow(const char* what, const figures& f) {
  std::printf("  %-34s %6ld fds  %7.1f MiB RSS  /r/health %7.2f ms (median of 50, %d failed)\n", what, f.fds,
              f.rssKiB / 1024.0, f.healthMs, f.failed);
}

int scenario(const std::string& name, std::vector<std::string> extra) {
  auto dir = fs::temp_directory_path() / ("yarvo-bench-abuse-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int port = freePort();
  std::vector<std::string> args = {"-listen", "127.0.0.1:" + std::to_string(port), "-data", dir.string(), "-stun", "off"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = spawn(args, (dir / "out.txt").string());
  for (int i = 0; i < 200 && health(port).first < 0; ++i) std::this_thread::sleep_for(20ms);
  std::printf("%s\n", name.c_str());
  auto idle = measure(pid, port);
  printRow("idle", idle);

  std::atomic<bool> stop{false};
  std::atomic<long> ended{0};
  {
    ioPool pool(2);
    for (int i = 0; i < kFlood; ++i) {
      // 127.1.x.y: one address per slot
      std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      spawnDetached(pool.next(), slowHead(port, from, stop, ended));
    }
    std::this_thread::sleep_for(5s);
    printRow("slow-head flood, 5 s in", measure(pid, port));
    std::this_thread::sleep_for(8s);
    auto late = measure(pid, port);
    printRow("slow-head flood, 13 s in", late);
    auto j = nlohmann::json::parse(late.last, nullptr, false);
    std::printf("  %d attackers; connections the server ended: %ld; limits: %s\n", kFlood, ended.load(),
                j.is_object() && j.contains("limits") ? j["limits"].dump().c_str() : "?");
    stop = true;
    pool.stop();
    pool.wait();
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  scenario("yarvo-server, bound from the descriptor limit:", {});
  scenario("yarvo-server, -max-conns 500:", {"-max-conns", "500"});
  return 0;
}
