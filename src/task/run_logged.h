#pragma once
// The run loop of the program's own threads (the I/O threads and the
// blocking pool). An exception out of a handler is a bug in that handler,
// but the thread carries every other piece of work placed on it: log it and
// go on. Asio's run() may be called again after it threw, without a restart.
#include <exception>

#include "log/log.h"

namespace yarvo {

// who names the thread kind in the log line ("io", "pool").
template <class Run>
void runLogged(const char* who, Run&& run) {
  for (;;) {
    try {
      run();
      return;
    } catch (const std::exception& e) {
      logf("{}: {}", who, e.what());
    } catch (...) {
      logf("{}: unknown exception", who);
    }
  }
}

}  // namespace yarvo
