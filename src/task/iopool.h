#pragma once
// The I/O threads: several io_contexts, each run by exactly one thread.
// A connection is placed on one of them and stays there, so its reader, its
// writer and whatever handles its messages never hand work across threads:
// with one shared multi-threaded io_context every 64 KiB frame bounced
// between threads and file transfers ran at half the speed of the socket.
//
// Each context's reactor exists from construction, so running out of file
// descriptors later fails the socket that wanted one, never a thread; an
// exception escaping a handler is logged ("io: ...") and the thread runs on.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "task/task.h"

namespace yarvo {

// Chooses the executor a new connection lives on.
using ExecutorPicker = std::function<Executor()>;

class ioPool {
 public:
  explicit ioPool(int threads);
  ~ioPool();
  ioPool(const ioPool&) = delete;
  ioPool& operator=(const ioPool&) = delete;

  // Round-robin over the contexts, for a new connection.
  Executor next();
  // The first context, for work that belongs to no connection.
  Executor first();
  ExecutorPicker picker() {
    return [this] { return next(); };
  }

  // Blocks until stop() has been called (from another thread) and the
  // threads have ended. The contexts keep their work guards until then, so
  // a context that is idle for a while still runs what is placed on it later.
  void wait();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> ctx_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  std::condition_variable stopped_;
  bool done_ = false;
};

}  // namespace yarvo
