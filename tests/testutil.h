#pragma once
// Runs coroutines to completion for tests, on an io_context run by one
// thread, as each of the program's I/O contexts is.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "task/task.h"

// ASSERT_* returns from the enclosing function, which a coroutine cannot do
// with a plain return: these fail the test and leave the coroutine.
#define CO_ASSERT_TRUE(cond)                         \
  if (!(cond)) {                                     \
    ADD_FAILURE() << "assertion failed: " #cond;     \
    co_return;                                       \
  }

namespace yarvo::test {

class IoFixture {
 public:
  explicit IoFixture(int threads = 1) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoFixture() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  Executor ex() { return io.get_executor(); }

  // Runs the awaitable on the pool and waits for its result (rethrowing).
  template <class T>
  T run(awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e, auto... v) {
      if (e)
        p.set_exception(e);
      else
        p.set_value(std::move(v)...);
    });
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return f.get();
  }
  void run(awaitable<void> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e) {
      if (e)
        p.set_exception(e);
      else
        p.set_value();
    });
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    f.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace yarvo::test
