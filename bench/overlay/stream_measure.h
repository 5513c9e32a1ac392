#pragma once
// One TCP stream and then a 1-byte echo over a pair of streams, the same
// measurement for every path the overlay benchmarks compare.
#include <algorithm>
#include <future>
#include <vector>

#include "stream/stream.h"
#include "task/task.h"

namespace yarvo::benchutil {

using namespace std::chrono_literals;

template <class T>
inline T wait(Executor ex, awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(a), [&p](std::exception_ptr e, T v) {
    if (e) std::abort();
    p.set_value(std::move(v));
  });
  return f.get();
}

constexpr std::size_t kTotal = 64 << 20;
constexpr int kRounds = 500;

// Bytes per second of one stream, and the median round trip of one byte.
inline awaitable<std::pair<double, double>> measure(StreamPtr out, StreamPtr in) {
  auto ex = co_await asio::this_coro::executor;
  std::promise<void> done;
  asio::co_spawn(
      ex,
      [](StreamPtr in, std::promise<void>* done) -> awaitable<void> {
        std::vector<std::uint8_t> buf(256 * 1024);
        std::size_t got = 0;
        while (got < kTotal) {
          // Never past the stream: the first echo byte may already be behind it.
          auto r = co_await in->readSome(asio::buffer(buf.data(), std::min(buf.size(), kTotal - got)));
          if (!r.ok()) std::abort();
          got += r.value;
        }
        for (int i = 0; i < kRounds; i++) {
          std::uint8_t b;
          if (!(co_await in->readSome(asio::buffer(&b, 1))).ok() || co_await in->writeAll(asio::buffer(&b, 1)))
            std::abort();
        }
        done->set_value();
      }(in, &done),
      asio::detached);
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (co_await out->writeAll(asio::buffer(chunk))) std::abort();
  // The last byte of the stream is in when the first echo comes back.
  std::vector<double> rtt;
  double secs = 0;
  for (int i = 0; i < kRounds; i++) {
    auto r0 = Clock::now();
    std::uint8_t b = 1;
    if (co_await out->writeAll(asio::buffer(&b, 1))) std::abort();
    if (!(co_await out->readSome(asio::buffer(&b, 1))).ok()) std::abort();
    if (i == 0) secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
  }
  std::sort(rtt.begin(), rtt.end());
  co_return std::pair<double, double>{kTotal / secs, rtt[rtt.size() / 2]};
}

}  // namespace yarvo::benchutil
