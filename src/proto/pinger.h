#pragma once
// The keep-alive both sides of a session run: a ping every so often, so a
// silent link is noticed by the other side's read deadline.
#include <memory>

#include "task/task.h"

namespace yarvo {

class conn;

// Queues a ping every `every` until the connection closes.
awaitable<void> pinger(std::shared_ptr<conn> k, Clock::duration every);

}  // namespace yarvo
