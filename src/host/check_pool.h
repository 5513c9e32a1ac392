#pragma once
// Password checks run on a pool of their own: each costs a key derivation,
// and a crowd of guesses on the shared blocking pool would queue the screen
// grabs of a running session behind them. Two threads: enough for a real
// viewer to get in during a guess or two, and the most a crowd can take.
#include <functional>

#include "task/task.h"

namespace yarvo {

// Runs check on the password pool and resumes the caller on its own
// executor. An exception from check counts as a wrong password.
awaitable<bool> onCheckPool(std::function<bool()> check);

}  // namespace yarvo
