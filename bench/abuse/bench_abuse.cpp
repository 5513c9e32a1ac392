// A Release yarvo-server under the floods an outsider can send, one after
// the other: slow heads to the phone relay, room claims with one relay key,
// node registrations of one account, STUN requests from one source. Before
// and during each: the server's memory (RSS), its open descriptors and how
// long /r/health takes to answer. The figures are what the server does
// today; its limits show as smaller ones.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/beast/websocket.hpp>

#include "../proc_figures.h"
#include "server/front.h"
#include "server/store.h"
#include "server/util.h"
#include "task/iopool.h"

using namespace yarvo;
using namespace yarvo::server;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

using bench::openFiles;
using bench::rssKiB;

namespace {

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

tcp::endpoint serverEP;
pid_t serverPid = -1;

// One /r/health on a new connection: milliseconds, or -1 without an answer
// within 3 s.
double healthMs() {
  asio::io_context io;
  beast::tcp_stream s(io);
  auto t0 = Clock::now();
  s.expires_after(3s);
  double out = -1;
  s.async_connect(serverEP, [&](error_code ec) {
    if (ec) return;
    auto req = std::make_shared<http::request<http::empty_body>>(http::verb::get, "/r/health", 11);
    req->set(http::field::host, "127.0.0.1");
    http::async_write(s, *req, [&, req](error_code ec, std::size_t) {
      if (ec) return;
      auto buf = std::make_shared<beast::flat_buffer>();
      auto res = std::make_shared<http::response<http::string_body>>();
      http::async_read(s, *buf, *res, [&, buf, res](error_code ec, std::size_t) {
        if (!ec && res->result() == http::status::ok)
          out = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      });
    });
  });
  io.run();
  return out;
}

void sample(const char* label, const std::string& more) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) t.push_back(healthMs());
  std::sort(t.begin(), t.end());
  char h[32];
  if (t[2] < 0) std::snprintf(h, sizeof h, "no answer");
  else std::snprintf(h, sizeof h, "%.2f ms", t[2]);
  std::printf("  %-34s RSS %7.1f MiB  fds %6ld  /r/health %-10s %s\n", label, rssKiB(serverPid) / 1024.0,
              openFiles(serverPid), h, more.c_str());
  std::fflush(stdout);
}

tcp::endpoint source(int i) { return {asio::ip::make_address_v4(0x7f000002u + static_cast<unsigned>(i % 250)), 0}; }

awaitable<bool> dialFrom(beast::tcp_stream& s, tcp::endpoint from) {
  error_code ec;
  s.socket().open(tcp::v4(), ec);
  s.socket().bind(from, ec);
  s.expires_after(5s);
  auto [cec] = co_await s.async_connect(serverEP, useAwait);
  s.expires_never();
  co_return !cec;
}

// ---- slow heads: each connection sends its request line, then one byte a
// second for as long as the flood lasts.
awaitable<void> slowHead(int i, std::atomic<bool>* stop, std::atomic<int>* open) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  if (!co_await dialFrom(s, source(i))) co_return;
  std::string head = "GET /r/p/abcdefghijklmnopqrstuvwx27/ HTTP/1.1\r\nHost: relay\r\nX-Pad: ";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), useAwait);
  if (wec) co_return;
  ++*open;
  while (!*stop) {
    co_await sleepFor(1s);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer("a", 1), useAwait);
    if (ec) break;
  }
  --*open;
}

// ---- room claims: one relay key registers rooms as fast as it can and
// keeps each online.
constexpr int kClaims = 3000;

std::string roomName(int i) {
  const char* b32 = "abcdefghijklmnopqrstuvwxyz234567";
  std::string r = "benchbenchbenchbenchbe";
  for (int k = 0; k < 4; ++k, i /= 32) r += b32[i % 32];
  return r;
}

awaitable<void> claimer(int w, std::atomic<int>* next, std::atomic<bool>* stop, std::atomic<int>* ok,
                        std::atomic<int>* refused, std::vector<std::shared_ptr<ws::stream<beast::tcp_stream>>>* held,
                        std::mutex* mu) {
  auto ex = co_await asio::this_coro::executor;
  // At most kClaims tries, so an unbounded server does not run this
  // process out of descriptors.
  for (int i; !*stop && (i = (*next)++) < kClaims;) {
    auto w1 = std::make_shared<ws::stream<beast::tcp_stream>>(ex);
    if (!co_await dialFrom(beast::get_lowest_layer(*w1), source(w))) continue;
    beast::get_lowest_layer(*w1).expires_after(5s);
    w1->set_option(ws::stream_base::decorator([](ws::request_type& r) { r.set("X-Yarvo-Relay-Key", "bench-key"); }));
    ws::response_type res;
    auto [hec] = co_await w1->async_handshake(res, "127.0.0.1", "/r/host/" + roomName(i), useAwait);
    if (hec) {
      ++*refused;
      continue;
    }
    beast::get_lowest_layer(*w1).expires_never();
    ++*ok;
    std::lock_guard lk(*mu);
    held->push_back(w1);
  }
}

// ---- node registrations: one account's network key, new node keys from
// many addresses.
awaitable<void> registrar(int w, std::string authKey, std::atomic<int>* next, std::atomic<bool>* stop,
                          std::atomic<int>* ok, std::atomic<int>* refused) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<beast::tcp_stream> sp;
  bool up = false;
  beast::flat_buffer buf;
  while (!*stop) {
    if (!up) {
      sp = std::make_unique<beast::tcp_stream>(ex);
      buf.clear();
      if (!co_await dialFrom(*sp, source(w))) continue;
      up = true;
    }
    auto& s = *sp;
    int i = (*next)++;
    char name[32];
    std::snprintf(name, sizeof name, "yarvo-%09d", 100000000 + i % 800000000);
    http::request<http::string_body> r{http::verb::post, "/r/coord/register", 11};
    r.set(http::field::host, "127.0.0.1");
    r.set(http::field::content_type, "application/json");
    r.body() = nlohmann::json{{"node_key", randomHex(32)}, {"host_name", name}, {"auth_key", authKey}}.dump();
    r.prepare_payload();
    s.expires_after(10s);
    auto [wec, wn] = co_await http::async_write(s, r, useAwait);
    http::response<http::string_body> res;
    if (!wec) {
      auto [rec, rn] = co_await http::async_read(s, buf, res, useAwait);
      if (!rec) {
        (res.result() == http::status::ok ? *ok : *refused)++;
        if (!res.keep_alive()) up = false;
        continue;
      }
    }
    up = false;
  }
}

template <class F>
void flood(ioPool& pool, int workers, F make) {
  std::vector<std::future<void>> fs;
  for (int w = 0; w < workers; ++w) fs.push_back(asio::co_spawn(pool.next(), make(w), asio::use_future));
  for (auto& f : fs) f.wait();
}

}  // namespace

int main() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  auto dir = std::filesystem::temp_directory_path() / ("yarvo-bench-abuse-" + randomHex(4));
  std::filesystem::create_directories(dir);
  std::string d = dir.string();
  std::ofstream(d + "/keys") << "bench-key\n";
  int port = freePort(), stunPort = freePort();
  serverEP = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  serverPid = spawn({"-listen", "127.0.0.1:" + std::to_string(port), "-data", d + "/data", "-relay-keys", d + "/keys",
                     "-stun", "127.0.0.1:" + std::to_string(stunPort)},
                    d + "/server.out");
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i, std::this_thread::sleep_for(50ms)) up = healthMs() >= 0;
  if (!up) {
    std::printf("yarvo-server did not start\n");
    ::kill(serverPid, SIGTERM);
    return 1;
  }
  std::printf("yarvo-server (open-file limit %lu), each flood for a few seconds:\n",
              static_cast<unsigned long>(lim.rlim_cur));
  sample("idle", "");
  ioPool pool(4);

  {
    // Held well under this process's own descriptor limit.
    int n = static_cast<int>(std::min<rlim_t>(4000, lim.rlim_cur / 2));
    std::atomic<bool> stop{false};
    std::atomic<int> open{0};
    std::vector<std::future<void>> fs;
    for (int i = 0; i < n; ++i) fs.push_back(asio::co_spawn(pool.next(), slowHead(i, &stop, &open), asio::use_future));
    std::this_thread::sleep_for(4s);
    sample("slow heads to /r/p/", std::to_string(open.load()) + " of " + std::to_string(n) + " still open after 4 s");
    // Past the 10 s a whole head may take.
    std::this_thread::sleep_for(8s);
    sample("  12 s on", std::to_string(open.load()) + " still open");
    stop = true;
    for (auto& f : fs) f.wait();
    std::this_thread::sleep_for(1s);
    sample("  after", "");
  }
  {
    std::atomic<bool> stop{false};
    std::atomic<int> next{0}, ok{0}, refused{0};
    std::vector<std::shared_ptr<ws::stream<beast::tcp_stream>>> held;
    std::mutex mu;
    auto t0 = Clock::now();
    std::thread stopper([&] {
      std::this_thread::sleep_for(4s);
      stop = true;
    });
    flood(pool, 16, [&](int w) { return claimer(w, &next, &stop, &ok, &refused, &held, &mu); });
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stopper.join();
    char more[120];
    std::snprintf(more, sizeof more, "%d online, %d refused of %d tries in %.1f s", ok.load(), refused.load(),
                  std::min(next.load(), kClaims), secs);
    sample("room claims, one relay key", more);
    for (auto& w : held) asio::post(w->get_executor(), [w] { beast::get_lowest_layer(*w).close(); });
    held.clear();
    std::this_thread::sleep_for(1s);
    auto st = openStore("sqlite:" + d + "/data/yarvo-server.db");
    long rows = 0;
    if (!st.err) {
      auto r = st.value->db().query("SELECT COUNT(*) FROM relay_rooms");
      if (!r.err && !r.value.empty()) rows = std::stol(r.value[0][0].value_or("0"));
      st.value->close();
    }
    sample("  after", std::to_string(rows) + " room rows left");
  }
  {
    auto st = openStore("sqlite:" + d + "/data/yarvo-server.db");
    std::string authKey = randomHex(32);
    if (!st.err) {
      auto a = st.value->upsertAccount("bench", "abuser", "", "", wallMillis());
      (void)st.value->putAuthKey(sha256Hex(authKey), a.value.id, wallMillis() + 3600000);
      st.value->close();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> next{0}, ok{0}, refused{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(4s);
      stop = true;
    });
    flood(pool, 32, [&](int w) { return registrar(w, authKey, &next, &stop, &ok, &refused); });
    stopper.join();
    sample("node registrations, one account",
           std::to_string(ok.load()) + " registered, " + std::to_string(refused.load()) + " refused in 4 s");
    auto again = openStore("sqlite:" + d + "/data/yarvo-server.db");
    long nodes = 0, addrs = 0;
    if (!again.err) {
      auto n = again.value->db().query("SELECT COUNT(*) FROM coord_nodes");
      auto a = again.value->db().query("SELECT COUNT(*) FROM coord_addrs");
      if (!n.err && !n.value.empty()) nodes = std::stol(n.value[0][0].value_or("0"));
      if (!a.err && !a.value.empty()) addrs = std::stol(a.value[0][0].value_or("0"));
      again.value->close();
    }
    sample("  after", std::to_string(nodes) + " node rows, " + std::to_string(addrs) + " address rows");
  }
  {
    // Requests as fast as one socket sends them for 3 s; answers counted.
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.non_blocking(true);
    udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(stunPort));
    unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    long sent = 0, answers = 0, bytesIn = 0;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(3s);
      stop = true;
    });
    std::thread prober([&] {
      std::this_thread::sleep_for(1500ms);
      sample("STUN from one source (during)", "");
    });
    char in[1500];
    while (!stop) {
      for (int k = 0; k < 12; ++k) req[8 + k] = static_cast<unsigned char>(sent >> (k % 8));
      error_code ec;
      if (s.send_to(asio::buffer(req), to, 0, ec) > 0) ++sent;
      for (;;) {
        udp::endpoint from;
        std::size_t n = s.receive_from(asio::buffer(in), from, 0, ec);
        if (ec) break;
        ++answers;
        bytesIn += static_cast<long>(n);
      }
    }
    stopper.join();
    prober.join();
    char more[160];
    std::snprintf(more, sizeof more, "%ld requests, %ld answers (%.0f a second, %.2f bytes out per byte in)", sent,
                  answers, static_cast<double>(answers) / 3.0,
                  sent ? static_cast<double>(bytesIn) / (20.0 * static_cast<double>(answers ? answers : 1)) : 0.0);
    sample("STUN from one source", more);
  }
  pool.stop();
  pool.wait();
  ::kill(serverPid, SIGTERM);
  ::waitpid(serverPid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
