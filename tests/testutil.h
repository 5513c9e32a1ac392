#pragma once
// Runs coroutines to completion for tests, on an io_context run by one
// thread, as each of the program's I/O contexts is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>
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

// A test whose dependency is missing skips on a developer's machine and
// fails on CI (CI=true), which installs them all: there a skip would only
// hide that the test never ran.
#define SKIP_OR_FAIL_ON_CI(why)                                                   \
  do {                                                                            \
    if (::yarvo::test::onCI())                                                    \
      GTEST_FAIL() << "CI has every test dependency, yet: " << why;               \
    else                                                                          \
      GTEST_SKIP() << why;                                                        \
  } while (0)

namespace yarvo::test {

// A folder removed with everything in it when this goes. Declared before
// what writes into it, it goes after them.
struct removedAtEnd {
  std::filesystem::path path;
  ~removedAtEnd() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

inline bool onCI() {
  const char* v = std::getenv("CI");
  return v && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

// Until `ok` holds, checked again every few milliseconds: what a test waits
// for is a state another thread or process reaches (a log line, a window, a
// file), never a length of time. The limit only ends a test that hangs.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// eventually() inside a coroutine: between looks it yields to the tasks
// that are to change the state.
inline awaitable<bool> becomesTrue(std::function<bool()> ok, Clock::duration limit = std::chrono::seconds(60)) {
  auto until = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() >= until) co_return false;
    co_await sleepFor(std::chrono::milliseconds(5));
  }
  co_return true;
}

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
