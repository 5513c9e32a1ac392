#pragma once
// The task toolkit: the few building blocks every long-lived task uses.
//
// A task is an asio::awaitable coroutine spawned on the shared io_context,
// which several threads run. Everything here is safe to use from any thread.
//
//  - Signal: a one-shot broadcast. fire() wakes every waiter, now and later.
//  - Channel<T>: a bounded queue. send() waits for room or for close;
//    trySend() drops when full. close() discards what is still buffered (an
//    Asio channel does), so a stream whose last items matter must end with
//    an item or a Signal, not with close().
//  - sleepFor / sleepOr: timers, the latter cut short by a Signal.
//  - receiveOr / receiveFor: wait for a queue item, a Signal or a time-out.
//    They never lose an item that arrived in the same instant as the other
//    event (a plain `a || b` race can: the loser's result is discarded).
//  - firstOf: the general "first of several" for operations whose late
//    results may be dropped (timers, signals, child tasks).
//  - offload: run blocking work (grabs, JPEG, PBKDF2, X11 calls) on the
//    blocking pool, never on the I/O threads.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace yarvo {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto useAwait = asio::as_tuple(asio::use_awaitable);

// One-shot broadcast signal. Built on a zero-capacity channel: closing a
// channel completes every pending and future receive, which is exactly a
// broadcast that stays fired.
class Signal {
 public:
  explicit Signal(Executor ex) : ch_(std::move(ex), 0) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void fire() {
    fired_.store(true, std::memory_order_release);
    ch_.close();
  }
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Completes (with an error code that callers ignore) once fired.
  template <class Token>
  auto asyncWait(Token&& token) {
    return ch_.async_receive(std::forward<Token>(token));
  }
  awaitable<void> wait() {
    if (fired()) co_return;
    co_await ch_.async_receive(useAwait);
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
  std::atomic<bool> fired_{false};
};

template <class T>
class Channel {
 public:
  Channel(Executor ex, std::size_t capacity) : ch_(std::move(ex), capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is (or becomes) closed.
  awaitable<bool> send(T v) {
    auto [ec] = co_await asio::async_initiate<decltype(useAwait), void(error_code)>(
        [this](auto handler, T v) {
          std::lock_guard lk(mu_);
          if (closed_) {
            auto ex = asio::get_associated_executor(handler, ch_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { h(asio::error::operation_aborted); });
            return;
          }
          ch_.async_send(error_code{}, std::move(v), std::move(handler));
        },
        useAwait, std::move(v));
    co_return !ec;
  }
  // Never waits: false when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    return !closed_ && ch_.try_send(error_code{}, std::move(v));
  }

  // Waits for an item; nullopt once closed.
  awaitable<std::optional<T>> receive() {
    auto [ec, v] = co_await ch_.async_receive(useAwait);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  std::optional<T> tryReceive() {
    std::optional<T> out;
    ch_.try_receive([&](error_code ec, T v) {
      if (!ec) out.emplace(std::move(v));
    });
    return out;
  }

  template <class Token>
  auto asyncReceive(Token&& token) {
    return ch_.async_receive(std::forward<Token>(token));
  }

  // Wakes waiting senders and receivers. Asio's close() alone leaves waiting
  // senders asleep and cancel() after close() mistakes them for receivers, so
  // both happen here, in that order, under our lock, with no sender slipping
  // in between.
  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ch_.cancel();
    ch_.close();
  }
  bool isOpen() const { return ch_.is_open(); }
  bool ready() const { return ch_.ready(); }
  Executor executor() { return ch_.get_executor(); }

 private:
  std::mutex mu_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(error_code, T)> ch_;
};

// Plain sleep on the coroutine's own executor.
inline awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(useAwait);
}

// Sleeps for d unless the signal fires first; true when the signal fired.
inline awaitable<bool> sleepOr(Clock::duration d, Signal& stop) {
  if (stop.fired()) co_return true;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                             t.async_wait(asio::deferred), stop.asyncWait(asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  (void)e2;
  co_return order[0] == 1 || stop.fired();
}

// What receiveOr / receiveFor saw. An item always wins: when it arrived in
// the same instant as the stop or the time-out it is still delivered.
enum class Wake { item, closed, stopped, timeout };

template <class T>
struct Received {
  Wake why = Wake::closed;
  std::optional<T> item;
};

template <class T>
awaitable<Received<T>> receiveOr(Channel<T>& ch, Signal& stop) {
  if (auto v = ch.tryReceive()) co_return Received<T>{Wake::item, std::move(v)};
  if (stop.fired()) co_return Received<T>{Wake::stopped, std::nullopt};
  auto [order, ec, v, se] = co_await asio::experimental::make_parallel_group(
                                ch.asyncReceive(asio::deferred), stop.asyncWait(asio::deferred))
                                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)se;
  if (!ec) co_return Received<T>{Wake::item, std::optional<T>(std::move(v))};
  if (stop.fired()) co_return Received<T>{Wake::stopped, std::nullopt};
  co_return Received<T>{Wake::closed, std::nullopt};
}

template <class T>
awaitable<Received<T>> receiveFor(Channel<T>& ch, Clock::duration d) {
  if (auto v = ch.tryReceive()) co_return Received<T>{Wake::item, std::move(v)};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [order, ec, v, te] = co_await asio::experimental::make_parallel_group(
                                ch.asyncReceive(asio::deferred), t.async_wait(asio::deferred))
                                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)te;
  if (!ec) co_return Received<T>{Wake::item, std::optional<T>(std::move(v))};
  if (order[0] == 1) co_return Received<T>{Wake::timeout, std::nullopt};
  co_return Received<T>{Wake::closed, std::nullopt};
}

// The first of several awaitables: runs each as a child task, returns the
// index of the one that finished first and cancels the others. Use it for
// operations whose result may be dropped when they lose (timers, signals,
// tasks that return void); for queue items use receiveOr / receiveFor.
template <class... Aw>
awaitable<std::size_t> firstOf(Aw... aws) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, std::move(aws), asio::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return std::get<0>(result)[0];
}

// The pool for blocking work. Sized small: grabs and key derivations are
// few at a time, and the I/O threads must never wait behind them.
asio::thread_pool& blockingPool();

// Runs f on the blocking pool and resumes the caller on its own executor
// with f's result.
template <class F>
auto offload(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        blockingPool(), [f = std::move(f)]() mutable -> awaitable<void> { f(); co_return; },
        asio::bind_executor(ex, asio::use_awaitable));
  } else {
    co_return co_await asio::co_spawn(
        blockingPool(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); },
        asio::bind_executor(ex, asio::use_awaitable));
  }
}

// Spawns a detached task that logs nothing and swallows exceptions: tasks
// report failures as values, so an exception here is a bug we must not let
// take the process down mid-session.
inline void spawnDetached(Executor ex, awaitable<void> a) {
  asio::co_spawn(std::move(ex), std::move(a), [](std::exception_ptr) {});
}

}  // namespace yarvo
