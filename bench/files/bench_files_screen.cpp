// The screen stream while a file goes through the same session, against the
// same stream without the file, in one run: a host session's screenLoop
// grabs a fake screen that a painter keeps changing, a viewer end counts the
// updates and acknowledges them, and a file is sent each way in turn.
// Prints the update-rate ratio per direction (goal: at least 0.8).
//
// YARVO_BENCH_SECS sets the length of each measuring window (default 4).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "capture/capturer.h"
#include "files/transfers.h"
#include "host/host.h"
#include "stream/tcp.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Shared {
  std::atomic<long> frames{0};
  std::atomic<bool> stopFile{false};
  std::atomic<std::int64_t> fileBytes{0};
};

awaitable<void> hostReader(std::shared_ptr<hostSession> s) {
  for (;;) {
    auto f = co_await s->k->Read();
    if (!f.ok()) {
      s->k->Close(f.err);
      break;
    }
    if (co_await s->files->Handle(*s->k, f.value.kind, f.value.body)) continue;
    if (f.value.kind == msgAck) s->ack->trySend(1);
  }
  s->files->CloseAll();
}

awaitable<void> viewerReader(std::shared_ptr<conn> k, std::shared_ptr<transfers> files, Shared* sh) {
  for (;;) {
    auto f = co_await k->Read();
    if (!f.ok()) {
      k->Close(f.err);
      break;
    }
    if (co_await files->Handle(*k, f.value.kind, f.value.body)) continue;
    if (f.value.kind == msgFrameEnd) {
      sh->frames++;
      // The page acknowledges once it has drawn; drawing is not what we measure.
      co_await k->Send(msgAck, std::string_view{});
    }
  }
  files->CloseAll();
}

awaitable<Result<Bytes>> endless(Shared* sh) {
  if (sh->stopFile) co_return Result<Bytes>{};
  static const Bytes chunk(65536, 0x5a);
  sh->fileBytes += static_cast<std::int64_t>(chunk.size());
  co_return Result<Bytes>{chunk, Error::none()};
}

awaitable<void> sendFile(std::shared_ptr<transfers> files, std::shared_ptr<conn> k, Shared* sh,
                         std::promise<void>* done) {
  auto err = co_await files->Send(*k, "during.bin", 0, [sh]() { return endless(sh); });
  if (err) std::fprintf(stderr, "send: %s\n", err.message().c_str());
  done->set_value();
}

struct Session {
  std::shared_ptr<hostSession> s;
  std::shared_ptr<conn> kv;
  std::shared_ptr<transfers> vfiles;
};

awaitable<Session> open(FakeScreen* screen, std::string dir, Shared* sh) {
  auto ex = co_await asio::this_coro::executor;
  auto l = tcpListen(ex, "127.0.0.1:0");
  auto d = co_await tcpDial(l.value->addr(), Clock::now() + 5s);
  auto a = co_await l.value->accept();
  Session out;
  out.s = std::make_shared<hostSession>();
  out.s->k = newConn(a.value);
  out.s->files = std::make_shared<transfers>(dir + "/host", nullptr);
  out.s->cap = newCapturer(*screen, 0);
  out.s->ack = std::make_unique<Channel<char>>(ex, 1);
  out.s->publish(out.s->cap->bounds());
  out.kv = newConn(d.value);
  out.vfiles = std::make_shared<transfers>(dir + "/viewer", nullptr);
  spawnDetached(ex, hostReader(out.s));
  spawnDetached(ex, viewerReader(out.kv, out.vfiles, sh));
  spawnDetached(ex, screenLoop(out.s, hostTiming{}));
  co_return out;
}

double rate(Shared& sh, std::chrono::seconds window) {
  long f0 = sh.frames;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  return double(sh.frames - f0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::chrono::seconds window(4);
  if (const char* s = std::getenv("YARVO_BENCH_SECS")) window = std::chrono::seconds(std::max(1, std::atoi(s)));
  std::string t = "/tmp/yarvo-bench-screen-XXXXXX";
  std::string dir = ::mkdtemp(t.data());

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  FakeScreen screen(1280, 720);
  std::atomic<bool> painting{true};
  // A window-sized patch changing colour every 16 ms, like a video playing.
  std::thread painter([&] {
    std::uint32_t c = 0;
    while (painting) {
      c = c * 1103515245u + 12345u;
      screen.fill(Rect{100, 100, 740, 580}, c & 0xffffff);
      std::this_thread::sleep_for(16ms);
    }
  });

  Shared sh;
  std::promise<Session> ps;
  auto fs0 = ps.get_future();
  asio::co_spawn(io, open(&screen, dir, &sh), [&ps](std::exception_ptr, Session s) { ps.set_value(s); });
  Session sess = fs0.get();
  std::this_thread::sleep_for(1s);  // past the first full update

  double idle = rate(sh, window);
  std::printf("screen updates without a file: %.1f/s\n", idle);

  struct Dir {
    const char* name;
    std::shared_ptr<transfers> files;
    std::shared_ptr<conn> k;
  } dirs[] = {{"host to viewer", sess.s->files, sess.s->k}, {"viewer to host", sess.vfiles, sess.kv}};
  bool allOk = true;
  for (auto& d : dirs) {
    sh.stopFile = false;
    sh.fileBytes = 0;
    std::promise<void> done;
    auto fd = done.get_future();
    asio::co_spawn(io, sendFile(d.files, d.k, &sh, &done), asio::detached);
    std::this_thread::sleep_for(500ms);
    auto b0 = sh.fileBytes.load();
    auto t0 = Clock::now();
    double busy = rate(sh, window);
    double mibs = double(sh.fileBytes - b0) / (1 << 20) / std::chrono::duration<double>(Clock::now() - t0).count();
    sh.stopFile = true;
    fd.wait();
    double ratio = idle > 0 ? busy / idle : 0;
    allOk = allOk && ratio >= 0.8;
    std::printf("file %s (%.0f MiB/s): %.1f updates/s, ratio %.2f (goal >= 0.80) %s\n", d.name, mibs, busy, ratio,
                ratio >= 0.8 ? "ok" : "MISSED");
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) fs::remove(e.path());
  }

  sess.s->k->Close(Error::none());
  sess.kv->Close(Error::none());
  painting = false;
  painter.join();
  std::this_thread::sleep_for(200ms);
  guard.reset();
  io.stop();
  for (auto& th : threads) th.join();
  fs::remove_all(dir);
  return 0;
}
