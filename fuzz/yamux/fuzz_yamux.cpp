// Feeds a peer's bytes to a server session whose streams are accepted,
// read and answered, until the session ends. Keep-alive and time-outs are
// off or long, so every run ends when the bytes do.
#include <cstdint>
#include <string>

#include "stream/mem_pipe.h"
#include "yamux/yamux.h"

namespace {

using namespace yarvo;

awaitable<void> serve(std::shared_ptr<yamux::session> s) {
  for (;;) {
    auto st = co_await s->accept();
    if (!st.ok()) co_return;
    spawnDetached(co_await asio::this_coro::executor, [](StreamPtr st) -> awaitable<void> {
      char buf[512];
      for (;;) {
        auto r = co_await st->readSome(asio::buffer(buf));
        if (!r.ok() || co_await st->writeAll(asio::buffer(buf, r.value))) break;
      }
      st->close();
    }(st.value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [raw, t] = memPipe(io.get_executor());
  auto s = yamux::session::start(t, {.keepAlive = std::chrono::milliseconds(0), .maxStreamWindow = 1 << 18});
  spawnDetached(io.get_executor(), serve(s));
  spawnDetached(io.get_executor(), [](StreamPtr raw, std::string in) -> awaitable<void> {
    co_await raw->writeAll(asio::buffer(in));
    co_await yarvo::sleepFor(std::chrono::milliseconds(1));
    raw->close();
  }(raw, std::string(reinterpret_cast<const char*>(data), size)));
  io.run_for(std::chrono::seconds(5));
  return 0;
}
