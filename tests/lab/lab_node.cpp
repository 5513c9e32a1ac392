// One tsNet with the coordination node, for the namespace lab: run inside
// a home namespace, it joins the lab's yarvo-server with a network key,
// echoes whatever reaches its session port, and answers one line per
// command on standard input:
//
//   status          -> "status 1 Online" (ok, then the text)
//   path ID         -> "path direct" | "path relay" | "path "
//   dial ID         -> "dial ok" | "dial err <text>"; then an echo of 8 bytes every 50 ms
//   echo            -> "echo <round trips> <longest gap in ms> <error or ->"
//
//   lab_node -data DIR -id ID -control URL -key KEY
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "log/log.h"
#include "network/tsnet.h"
#include "task/iopool.h"

using namespace yarvo;

namespace {

awaitable<void> echoOne(StreamPtr s) {
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n.ok()) break;
    if (co_await s->writeAll(asio::buffer(buf, n.value))) break;
  }
  s->close();
}

awaitable<void> serveEcho(ListenerPtr l) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c.ok()) co_return;
    spawnDetached(c.value->executor(), echoOne(c.value));
  }
}

struct echoState {
  std::mutex mu;
  long trips = 0;          // mu
  long longestGapMs = 0;   // mu
  std::string err = "-";   // mu
};

awaitable<void> pingLoop(StreamPtr s, std::shared_ptr<echoState> st) {
  std::uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8}, in[8];
  auto last = Clock::now();
  for (;;) {
    s->setReadDeadline(Clock::now() + std::chrono::seconds(20));
    Error err = co_await s->writeAll(asio::buffer(out));
    if (!err) err = co_await readFull(*s, asio::buffer(in));
    auto now = Clock::now();
    {
      std::lock_guard lk(st->mu);
      if (err) {
        st->err = err.message();
        co_return;
      }
      ++st->trips;
      long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      st->longestGapMs = std::max(st->longestGapMs, gap);
    }
    last = now;
    co_await sleepFor(std::chrono::milliseconds(50));
  }
}

awaitable<std::string> dial(std::shared_ptr<tsNet> net, std::string id, std::shared_ptr<echoState> st) {
  auto r = co_await net->Dial(id, Clock::now() + std::chrono::seconds(25), nullptr);
  if (!r.ok()) co_return "dial err " + r.err.message();
  spawnDetached(r.value->executor(), pingLoop(r.value, st));
  co_return "dial ok";
}

}  // namespace

int main(int argc, char** argv) {
  tsConfig c;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-data") c.dataDir = v;
    else if (k == "-id") c.id = v;
    else if (k == "-control") c.controlURL = v;
    else if (k == "-key") c.authKey = v;
  }
  logOpen(c.dataDir + "/lab_node.log");
  ioPool io(2);
  auto net = newTSNet(io.first(), c, newCoordTSNode);
  auto l = net->Listen();
  if (!l.ok()) {
    std::printf("listen err %s\n", l.err.message().c_str());
    return 1;
  }
  spawnDetached(io.first(), serveEcho(l.value));
  auto echo = std::make_shared<echoState>();
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    std::string out;
    if (cmd == "status") {
      auto s = net->Status();
      out = "status " + std::string(s.ok ? "1 " : "0 ") + s.text;
    } else if (cmd == "path") {
      out = "path " + net->Path(arg);
    } else if (cmd == "dial") {
      out = asio::co_spawn(io.first(), dial(net, arg, echo), asio::use_future).get();
    } else if (cmd == "echo") {
      std::lock_guard lk(echo->mu);
      out = "echo " + std::to_string(echo->trips) + " " + std::to_string(echo->longestGapMs) + " " + echo->err;
    } else {
      out = "unknown " + cmd;
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  net->close();
  std::fflush(stdout);
  std::_Exit(0);
}
