#pragma once
// The task toolkit: the few building blocks every long-lived task uses.
//
// A task is an asio::awaitable coroutine spawned on the shared io_context,
// which several threads run. Everything here is safe to use from any thread.
//
//  - Signal: a one-shot broadcast. fire() wakes every waiter, now and later.
//  - Channel<T>: a bounded queue. send() waits for room or for close;
//    trySend() drops when full. close() discards what is still buffered, so
//    a stream whose last items matter must end with an item or a Signal,
//    not with close().
//  - sleepFor / sleepOr: timers, the latter cut short by a Signal.
//  - receiveOr / receiveFor / receiveOrFor: wait for a queue item, a Signal
//    and/or a time-out.
//    They never lose an item that arrived in the same instant as the other
//    event (a plain `a || b` race can: the loser's result is discarded).
//  - firstOf: the general "first of several" for operations whose late
//    results may be dropped (timers, signals, child tasks).
//  - The waits that race several operations (sleepOr, receiveOr,
//    receiveFor, receiveOrFor, firstOf) belong on an executor run by one
//    thread, as every io_context of the program's ioPool is: Boost 1.81's
//    parallel group still touches its state after launching, and an
//    operation completing at that moment on another thread can already have
//    finished the group and freed the waiting coroutine.
//  - offload: run blocking work (grabs, JPEG, PBKDF2, X11 calls) on the
//    blocking pool, never on the I/O threads.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <list>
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

// A bounded multi-producer, multi-consumer queue. Our own rather than Asio's
// experimental channel: in Boost 1.81 a cancelled receive on a buffered Asio
// channel leaves it refusing every later send, and select-style waits cancel
// receives all the time. Completions are posted to the waiter's executor,
// never run under the lock.
template <class T>
class Channel {
  static_assert(std::is_default_constructible_v<T>, "a failed receive hands out T{}");

 public:
  Channel(Executor ex, std::size_t capacity) : ex_(std::move(ex)), st_(std::make_shared<State>()) {
    st_->cap = capacity;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Waits for room; false when the channel is (or becomes) closed.
  awaitable<bool> send(T v) {
    auto [ec] = co_await asyncSend(std::move(v), useAwait);
    co_return !ec;
  }
  // Never waits: false when full or closed.
  bool trySend(T v) {
    std::unique_lock lk(st_->mu);
    if (st_->closed) return false;
    if (!st_->recvs.empty()) {
      auto r = std::move(st_->recvs.front());
      st_->recvs.pop_front();
      lk.unlock();
      postTo(r.hex, std::move(r.h), error_code{}, std::move(v));
      return true;
    }
    if (st_->buf.size() >= st_->cap) return false;
    st_->buf.push_back(std::move(v));
    return true;
  }

  // Waits for an item; nullopt once closed.
  awaitable<std::optional<T>> receive() {
    auto [ec, v] = co_await asyncReceive(useAwait);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  std::optional<T> tryReceive() {
    std::unique_lock lk(st_->mu);
    return takeLocked(lk);
  }

  // Completion signature void(error_code, T); supports per-operation
  // cancellation, so it can take part in a parallel group.
  template <class Token>
  auto asyncReceive(Token&& token) {
    return asio::async_initiate<Token, void(error_code, T)>(
        [this](auto handler) {
          std::unique_lock lk(st_->mu);
          if (auto v = takeLocked(lk)) {
            complete(std::move(handler), error_code{}, std::move(*v));
            return;
          }
          if (st_->closed) {
            lk.unlock();
            complete(std::move(handler), asio::error::operation_aborted, T{});
            return;
          }
          auto id = st_->nextId++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          Executor hex = asio::get_associated_executor(handler, ex_);
          st_->recvs.push_back(Recv{id, hex, RecvHandler(std::move(handler))});
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<State>(st_), id](asio::cancellation_type) {
              auto st = w.lock();
              if (!st) return;
              std::unique_lock lk(st->mu);
              for (auto it = st->recvs.begin(); it != st->recvs.end(); ++it) {
                if (it->id != id) continue;
                auto h = std::move(it->h);
                auto hex = it->hex;
                st->recvs.erase(it);
                lk.unlock();
                postTo(hex, std::move(h), asio::error::operation_aborted, T{});
                return;
              }
            });
          }
        },
        token);
  }

  // Completion signature void(error_code).
  template <class Token>
  auto asyncSend(T v, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, T v) {
          std::unique_lock lk(st_->mu);
          if (st_->closed) {
            lk.unlock();
            completeSend(std::move(handler), asio::error::operation_aborted);
            return;
          }
          if (!st_->recvs.empty()) {
            auto r = std::move(st_->recvs.front());
            st_->recvs.pop_front();
            lk.unlock();
            postTo(r.hex, std::move(r.h), error_code{}, std::move(v));
            completeSend(std::move(handler), error_code{});
            return;
          }
          if (st_->buf.size() < st_->cap) {
            st_->buf.push_back(std::move(v));
            lk.unlock();
            completeSend(std::move(handler), error_code{});
            return;
          }
          auto id = st_->nextId++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          Executor hex = asio::get_associated_executor(handler, ex_);
          st_->sends.push_back(Send{id, hex, std::move(v), SendHandler(std::move(handler))});
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<State>(st_), id](asio::cancellation_type) {
              auto st = w.lock();
              if (!st) return;
              std::unique_lock lk(st->mu);
              for (auto it = st->sends.begin(); it != st->sends.end(); ++it) {
                if (it->id != id) continue;
                auto h = std::move(it->h);
                auto hex = it->hex;
                st->sends.erase(it);
                lk.unlock();
                postSend(hex, std::move(h), asio::error::operation_aborted);
                return;
              }
            });
          }
        },
        token, std::move(v));
  }

  // Wakes every waiting sender and receiver with an error and discards what
  // is still buffered; later sends fail at once.
  void close() {
    std::list<Recv> recvs;
    std::list<Send> sends;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      st_->buf.clear();
      recvs.swap(st_->recvs);
      sends.swap(st_->sends);
    }
    for (auto& r : recvs) postTo(r.hex, std::move(r.h), asio::error::operation_aborted, T{});
    for (auto& s : sends) postSend(s.hex, std::move(s.h), asio::error::operation_aborted);
  }
  bool isOpen() const {
    std::lock_guard lk(st_->mu);
    return !st_->closed;
  }
  // True when a receive would not wait.
  bool ready() const {
    std::lock_guard lk(st_->mu);
    return !st_->buf.empty() || !st_->sends.empty();
  }
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->buf.size();
  }
  Executor executor() { return ex_; }

 private:
  using RecvHandler = asio::any_completion_handler<void(error_code, T)>;
  using SendHandler = asio::any_completion_handler<void(error_code)>;
  // Each waiter keeps the executor its handler must run on.
  struct Recv {
    std::uint64_t id;
    Executor hex;
    RecvHandler h;
  };
  struct Send {
    std::uint64_t id;
    Executor hex;
    T v;
    SendHandler h;
  };
  struct State {
    mutable std::mutex mu;
    std::deque<T> buf;
    std::size_t cap = 0;
    bool closed = false;
    std::uint64_t nextId = 1;
    std::list<Recv> recvs;
    std::list<Send> sends;
  };

  template <class H>
  static void postTo(const Executor& hex, H h, error_code ec, T v) {
    asio::post(hex, [h = std::move(h), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
  }
  template <class H>
  static void postSend(const Executor& hex, H h, error_code ec) {
    asio::post(hex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  // For handlers still of their own type (not yet type-erased).
  template <class H>
  void complete(H h, error_code ec, T v) {
    Executor hex = asio::get_associated_executor(h, ex_);
    postTo(hex, std::move(h), ec, std::move(v));
  }
  template <class H>
  void completeSend(H h, error_code ec) {
    Executor hex = asio::get_associated_executor(h, ex_);
    postSend(hex, std::move(h), ec);
  }

  // Takes the next item, refilling the buffer from a waiting sender (or,
  // with no buffer, taking that sender's item directly). Unlocks lk when it
  // took an item; leaves it held when there was none.
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    std::optional<T> out;
    std::optional<Send> woken;
    if (!st_->buf.empty()) {
      out.emplace(std::move(st_->buf.front()));
      st_->buf.pop_front();
      if (!st_->sends.empty()) {
        woken.emplace(std::move(st_->sends.front()));
        st_->sends.pop_front();
        st_->buf.push_back(std::move(woken->v));
      }
    } else if (!st_->sends.empty()) {
      woken.emplace(std::move(st_->sends.front()));
      st_->sends.pop_front();
      out.emplace(std::move(woken->v));
    }
    if (!out) return out;  // nothing taken: the caller still holds the lock
    lk.unlock();
    if (woken) postSend(woken->hex, std::move(woken->h), error_code{});
    return out;
  }

  Executor ex_;
  std::shared_ptr<State> st_;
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

// Both of the above at once: an item, the stop signal or the time-out,
// whichever comes first (an item still wins a tie).
template <class T>
awaitable<Received<T>> receiveOrFor(Channel<T>& ch, Signal& stop, Clock::duration d) {
  if (auto v = ch.tryReceive()) co_return Received<T>{Wake::item, std::move(v)};
  if (stop.fired()) co_return Received<T>{Wake::stopped, std::nullopt};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [order, ec, v, se, te] =
      co_await asio::experimental::make_parallel_group(ch.asyncReceive(asio::deferred), stop.asyncWait(asio::deferred),
                                                       t.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)se;
  (void)te;
  if (!ec) co_return Received<T>{Wake::item, std::optional<T>(std::move(v))};
  if (stop.fired()) co_return Received<T>{Wake::stopped, std::nullopt};
  if (order[0] == 2) co_return Received<T>{Wake::timeout, std::nullopt};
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

// Keeps freed memory in the process instead of handing it back to the
// system after every large free: frames of 64 KiB and tile records come and
// go many times a second, and paging them back in each time costs more than
// the copy itself. Call once at the start of main.
void tuneAllocator();

// The pool for blocking work. Sized small: grabs and key derivations are
// few at a time, and the I/O threads must never wait behind them.
asio::thread_pool& blockingPool();

// Runs f on the blocking pool and resumes the caller on its own executor
// with f's result (an exception from f is rethrown in the caller). The pool
// thread hands the caller's handler straight back and keeps nothing of the
// caller's, so it never touches an io_context that may already be gone.
template <class F>
auto offload(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [](auto handler, F f) {
          asio::post(blockingPool(), [f = std::move(f), h = std::move(handler)]() mutable {
            std::exception_ptr e;
            try {
              F job = std::move(f);  // gone before the caller resumes
              job();
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [](auto handler, F f) {
          asio::post(blockingPool(), [f = std::move(f), h = std::move(handler)]() mutable {
            std::exception_ptr e;
            std::optional<R> r;
            try {
              F job = std::move(f);  // gone before the caller resumes
              r.emplace(job());
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable {
              std::move(h)(e, r ? std::move(*r) : R{});
            });
          });
        },
        asio::use_awaitable, std::move(f));
  }
}

// Says on standard error that a detached task died of an exception.
void reportTaskFailure(std::exception_ptr e);

// Spawns a detached task. Tasks report failures as values, so an exception
// here is a bug: it is reported, and it must not take the process down in
// the middle of a session.
inline void spawnDetached(Executor ex, awaitable<void> a) {
  asio::co_spawn(std::move(ex), std::move(a), [](std::exception_ptr e) {
    if (e) reportTaskFailure(e);
  });
}

}  // namespace yarvo
