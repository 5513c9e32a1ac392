#pragma once
// A host on loopback with a fake screen and a chosen input sink, and a bare
// viewer connection that speaks the raw protocol to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/app.h"
#include "host/host.h"
#include "log/log.h"
#include "stream/tcp.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "testutil.h"

namespace yarvo::test {

using namespace std::chrono_literals;

inline hostTiming quickHost() {
  hostTiming t;
  t.hello = 2s;
  t.read = 1500ms;
  t.refuseLinger = 30ms;
  t.byeLinger = 30ms;
  t.ping = 200ms;
  t.acceptRetry = 50ms;
  t.pace = 5ms;
  t.grabRetry = 30ms;
  t.ackWait = 3s;  // a slow test reader must not look like a lost update
  t.clipPoll = 50ms;
  t.live = {.quiet = 100ms, .lost = 800ms};
  return t;
}

class hostRig {
 public:
  hostRig(const std::string& tag, InputSink* input, hostTiming t = quickHost()) {
    dir = std::filesystem::temp_directory_path() / ("yarvo-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "host");
    logOpen((dir / "yarvo.log").string());
    app = std::make_unique<App>((dir / "host").string(), loadConfig((dir / "host").string()));
    app->NewPassword();
    Platform p;
    p.screen = &screen;
    p.input = input;
    h = std::make_unique<host>(*app, p, t);
    h->setDownloads((dir / "downloads").string());
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    if (!l.ok()) throw std::runtime_error("listen: " + l.err.message());
    listener = l.value;
    stop = std::make_unique<Signal>(io.ex());
    asio::co_spawn(io.io, h->serve(listener, stop.get()), asio::detached);
  }
  ~hostRig() {
    io.run(h->disconnect());
    stop->fire();
    listener->close();
    waitFor([this] { return !h->current(); });
    io.run(sleepFor(50ms));
    std::filesystem::remove_all(dir);
  }

  // Dials, says hello with the right password and returns the connection
  // once the host has answered helloOK (null otherwise). Without caps, as
  // a viewer from before them.
  std::shared_ptr<conn> admit(std::vector<std::string> caps = {}) {
    return io.run([](std::string a, std::string pass, std::vector<std::string> caps) -> awaitable<std::shared_ptr<conn>> {
      auto d = co_await tcpDial(a, Clock::now() + 2s);
      if (!d.ok()) co_return nullptr;
      auto k = newConn(d.value);
      co_await k->SendJSON(msgHello, encode(helloMsg{1, "rig", "111222333", pass, {}, std::move(caps)}));
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto r = co_await k->Read();
      if (!r.ok() || r.value.kind != msgHelloOK) co_return nullptr;
      k->stream().setReadDeadline(Clock::time_point{});
      co_return k;
    }(listener->addr(), app->Password(), std::move(caps)));
  }

  void send(const std::shared_ptr<conn>& k, const inputMsg& m) {
    io.run([](std::shared_ptr<conn> k, inputMsg m) -> awaitable<void> {
      co_await k->SendJSON(msgInput, encode(m));
    }(k, m));
  }

  // Closes the viewer's side on the I/O thread that reads it.
  void close(const std::shared_ptr<conn>& k) {
    io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
      k->Close(Error::none());
      co_return;
    }(k));
  }

  static bool waitFor(const std::function<bool()>& cond, Clock::duration limit = 5s) {
    auto end = Clock::now() + limit;
    while (!cond() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return cond();
  }

  test::IoFixture io;
  std::filesystem::path dir;
  FakeScreen screen{320, 200};
  std::unique_ptr<App> app;
  std::unique_ptr<host> h;
  ListenerPtr listener;
  std::unique_ptr<Signal> stop;
};

}  // namespace yarvo::test
