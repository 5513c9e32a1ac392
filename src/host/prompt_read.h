#pragma once
// While the local user is asked, the host keeps reading the caller's
// connection, so a caller who hangs up ends the prompt at once instead of
// leaving it on screen until the answer's time-out. A read cannot be taken
// back once started, so the last one the prompt started is handed to the
// session loop as its first read when the user says yes.
#include <atomic>
#include <memory>

#include "proto/conn.h"
#include "task/task.h"

namespace yarvo {

struct promptRead {
  explicit promptRead(Executor ex) : out(std::move(ex), 1) {}
  std::atomic<bool> handOver{false};  // set by the session: pass on the next frame
  Channel<Result<Frame>> out;         // the read that ended the prompt's reading
};

// Reads frames until the prompt hands over (then the next result goes to
// out) or the caller goes: an error or a bye closes k, which ends the wait
// for the answer. Other frames before the answer are ignored.
awaitable<void> readDuringPrompt(std::shared_ptr<conn> k, std::shared_ptr<promptRead> pr, Clock::time_point deadline);

// The result readDuringPrompt left for the session loop.
awaitable<Result<Frame>> takeHandedOver(std::shared_ptr<promptRead> pr);

}  // namespace yarvo
