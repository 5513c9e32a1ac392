#pragma once
// The disk work of one side's received files, off the I/O threads.
//
// Jobs run on the blocking pool one at a time, in the order they were
// queued, so the chunks of a file land in the order they arrived and a close
// never overtakes a write. The reading task queues and goes back to the
// connection; it waits only when kMaxQueued jobs are still pending, which
// bounds what a fast peer can make us hold in memory.
//
// Used from one task at a time (the session's read task).
//
// A job must not throw and must not touch anything that may be gone by the
// time it runs: it keeps what it needs (shared pointers, its own bytes).
#include <functional>
#include <memory>
#include <optional>

#include "task/error.h"
#include "task/task.h"

namespace yarvo {

// Jobs (64 KiB chunks, mostly) waiting at most: 2 MiB of received data.
inline constexpr std::size_t kMaxQueued = 32;

class fileWriter {
 public:
  fileWriter();
  fileWriter(const fileWriter&) = delete;
  fileWriter& operator=(const fileWriter&) = delete;

  // Queues job; waits only for room in the queue.
  awaitable<void> post(std::function<void()> job);
  // Queues job without waiting for room: for the few jobs of a session's
  // end, which cannot wait.
  void postNow(std::function<void()> job);
  // Queues job and waits until it (and so everything before it) has run.
  awaitable<Error> run(std::function<Error()> job);

 private:
  using strand = asio::strand<asio::thread_pool::executor_type>;
  // Made at the first job, so a side that never receives a file never
  // touches the pool.
  strand& lane();

  std::optional<strand> strand_;
  // One item per job queued and not yet finished.
  std::shared_ptr<Channel<char>> slots_;
};

}  // namespace yarvo
