// A 1 GiB file sent from one process to another over loopback, against a
// plain TCP copy of the same bytes into a file, measured in the same run.
// Prints the throughput ratio (goal: at least 0.7) and, for both processes,
// the peak resident memory above what they held just before the transfer
// (goal: under 64 MiB).
//
// YARVO_BENCH_MIB sets the size (default 1024); YARVO_BENCH_DIR the folder
// the receiver writes into (default: a fresh folder under /tmp);
// YARVO_BENCH_THREADS the I/O threads per process (default 3, as the
// program runs) and YARVO_BENCH_SEND_THREADS the sender's alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "files/transfers.h"
#include "stream/tcp.h"
#include "task/iopool.h"
#include "proto/messages.h"

using namespace yarvo;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65536;
std::int64_t totalBytes = std::int64_t(1024) << 20;
// I/O threads per process, as the program runs a few (YARVO_BENCH_THREADS).
int threads = 3;
int sendThreads = 3;

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}
// Resets the peak so what we read afterwards belongs to the transfer alone.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Mem {
  long idleKB = 0, peakKB = 0;
  void start() {
    resetPeak();
    idleKB = statusKB("VmRSS:");
  }
  void stop() { peakKB = statusKB("VmHWM:"); }
  double aboveMiB() const { return double(peakKB - idleKB) / 1024.0; }
};

struct Report {
  double seconds = 0;
  Mem mem;
  std::int64_t bytes = 0;
};

int listenLoopback(int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return s;
}

int dialLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

Bytes pattern() {
  Bytes b(kChunk);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// ---- the baseline: read() and write() straight into a file ----

Report plainReceive(int lfd, const std::string& path) {
  Report r;
  r.mem.start();
  int s = ::accept(lfd, nullptr, nullptr);
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(s, buf.data(), buf.size());
    if (n <= 0) break;
    ssize_t w = ::write(f, buf.data(), static_cast<std::size_t>(n));
    (void)w;
    r.bytes += n;
  }
  ::close(f);
  ::close(s);
  r.mem.stop();
  return r;
}

void plainSend(int port) {
  auto data = pattern();
  int s = dialLoopback(port);
  for (std::int64_t sent = 0; sent < totalBytes; sent += kChunk) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(s, data.data() + off, data.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(s);
}

// ---- the program's own path: transfers over a conn ----

// The program's I/O threads: one io_context per thread, a connection
// staying on the one it was placed on.
struct Pool : ioPool {
  explicit Pool(int n) : ioPool(n) {}
};

awaitable<void> receiveLoop(std::shared_ptr<conn> k, std::shared_ptr<transfers> files,
                            std::promise<void>* done) {
  for (;;) {
    auto r = co_await k->Read();
    if (r.err) break;
    co_await files->Handle(*k, r.value.kind, r.value.body);
  }
  files->CloseAll();
  done->set_value();
}

Report yarvoReceive(int lfd, const std::string& dir) {
  Report r;
  Pool pool(threads);
  std::promise<void> done;
  auto got = done.get_future();
  std::atomic<std::int64_t> bytes{0};
  r.mem.start();
  int s = ::accept(lfd, nullptr, nullptr);
  Executor home = pool.next();
  asio::ip::tcp::socket sock(home, asio::ip::tcp::v4(), s);
  auto k = newConn(tcpStreamFromSocket(std::move(sock)));
  // The sender closes once its file has gone out; the file's end arrives first.
  auto files = std::make_shared<transfers>(dir, [&bytes, k](const transfer& t) {
    bytes = t.Done;
    k->Close(Error::none());
  });
  spawnDetached(home, receiveLoop(k, files, &done));
  got.wait();
  r.bytes = bytes;
  r.mem.stop();
  return r;
}

awaitable<Result<Bytes>> nextChunk(std::shared_ptr<std::int64_t> left) {
  if (*left <= 0) co_return Result<Bytes>{};
  *left -= kChunk;
  // A fresh buffer per read, as an upload body hands them out.
  static const Bytes data = pattern();
  co_return Result<Bytes>{data, Error::none()};
}

// The sender's own read side: only a reader notices the peer hanging up.
awaitable<void> drain(std::shared_ptr<conn> k) {
  for (;;) {
    auto r = co_await k->Read();
    if (r.err) {
      k->Close(r.err);
      co_return;
    }
  }
}

awaitable<void> sendFile(int port, std::promise<Error>* out, ExecutorPicker place) {
  // As an upload does: the body is read on one thread (the UI server's),
  // the connection lives on another.
  auto d = co_await tcpDial("127.0.0.1:" + std::to_string(port), Clock::now() + std::chrono::seconds(5), nullptr,
                            std::move(place));
  if (d.err) {
    out->set_value(d.err);
    co_return;
  }
  auto k = newConn(d.value);
  spawnDetached(k->stream().executor(), drain(k));
  transfers files("/nonexistent", nullptr);
  auto left = std::make_shared<std::int64_t>(totalBytes);
  auto err = co_await files.Send(*k, "bench.bin", totalBytes, [left]() { return nextChunk(left); });
  // Wait for the receiver to hang up, so nothing queued is dropped by our close.
  co_await k->Done().wait();
  out->set_value(err);
}

void yarvoSend(int port) {
  Pool pool(sendThreads);
  std::promise<Error> p;
  auto f = p.get_future();
  (void)pool.next();  // the first context plays the UI server's part
  spawnDetached(pool.first(), sendFile(port, &p, pool.picker()));
  auto err = f.get();
  if (err) std::fprintf(stderr, "send: %s\n", err.message().c_str());
}

// Runs one transfer: the child receives and reports through a pipe.
struct Run {
  double seconds = 0;
  Report recv;
  Mem send;
};

template <class Recv, class Send>
Run runOnce(Recv recv, Send send) {
  int port = 0;
  int lfd = listenLoopback(port);
  int pfd[2];
  if (::pipe(pfd) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pfd[0]);
    Report r = recv(lfd);
    ssize_t w = ::write(pfd[1], &r, sizeof r);
    (void)w;
    ::_exit(0);
  }
  ::close(pfd[1]);
  ::close(lfd);
  Run run;
  run.send.start();
  auto t0 = Clock::now();
  send(port);
  if (::read(pfd[0], &run.recv, sizeof run.recv) != sizeof run.recv) std::exit(1);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.send.stop();
  ::close(pfd[0]);
  ::waitpid(pid, nullptr, 0);
  return run;
}

}  // namespace

int main() {
  tuneAllocator();  // as the program does
  // Line by line, and nothing left in the buffer for a forked child to repeat.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const char* m = std::getenv("YARVO_BENCH_MIB")) totalBytes = std::atoll(m) << 20;
  if (const char* t = std::getenv("YARVO_BENCH_THREADS")) threads = std::max(1, std::atoi(t));
  sendThreads = threads;
  if (const char* t = std::getenv("YARVO_BENCH_SEND_THREADS")) sendThreads = std::max(1, std::atoi(t));
  std::string dir;
  if (const char* d = std::getenv("YARVO_BENCH_DIR"))
    dir = d;
  else {
    std::string t = "/tmp/yarvo-bench-files-XXXXXX";
    dir = ::mkdtemp(t.data());
  }
  const double mib = double(totalBytes) / (1 << 20);
  std::printf("file transfer of %.0f MiB over loopback into %s\n", mib, dir.c_str());

  // Best of a few rounds each, interleaved, so a burst of load elsewhere
  // does not decide the verdict.
  double bestPlain = 1e9, bestYarvo = 1e9;
  Run yarvoRun{};
  for (int round = 0; round < 3; ++round) {
    auto plain = runOnce([&](int lfd) { return plainReceive(lfd, dir + "/plain.bin"); }, plainSend);
    fs::remove(dir + "/plain.bin");
    auto ours = runOnce([&](int lfd) { return yarvoReceive(lfd, dir); }, yarvoSend);
    for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    if (ours.recv.bytes != totalBytes)
      std::printf("  transfer incomplete: %lld of %lld bytes\n", (long long)ours.recv.bytes, (long long)totalBytes);
    std::printf("  round %d: plain %.0f MiB/s, transfers %.0f MiB/s\n", round + 1, mib / plain.seconds,
                mib / ours.seconds);
    bestPlain = std::min(bestPlain, plain.seconds);
    if (ours.seconds < bestYarvo) {
      bestYarvo = ours.seconds;
      yarvoRun = ours;
    }
  }
  if (!std::getenv("YARVO_BENCH_DIR")) fs::remove_all(dir);

  double ratio = bestPlain / bestYarvo;
  std::printf("throughput ratio (transfers / plain TCP copy): %.2f (goal >= 0.70) %s\n", ratio,
              ratio >= 0.7 ? "ok" : "MISSED");
  double sendMiB = yarvoRun.send.aboveMiB(), recvMiB = yarvoRun.recv.mem.aboveMiB();
  std::printf("peak memory above idle: sender %.1f MiB, receiver %.1f MiB (goal < 64) %s\n", sendMiB, recvMiB,
              sendMiB < 64 && recvMiB < 64 ? "ok" : "MISSED");
  return 0;
}
