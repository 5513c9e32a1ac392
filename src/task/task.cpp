#include "task/task.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <thread>
#include <vector>

#include "task/run_logged.h"

namespace yarvo {

void reportTaskFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "yarvo: a task failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "yarvo: a task failed\n");
  }
}

void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

namespace {

// asio::thread_pool ends the process when a handler throws. Its scheduler is
// run by threads of our own instead, which log the exception and go on, as
// the I/O threads do.
struct loggedPool {
  asio::thread_pool pool{0};
  std::vector<std::thread> threads;

  explicit loggedPool(unsigned n) {
    auto& sched = asio::use_service<asio::detail::scheduler>(pool);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([&sched] {
        runLogged("pool", [&sched] {
          error_code ec;
          sched.run(ec);
        });
      });
  }
  ~loggedPool() {
    pool.stop();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

asio::thread_pool& blockingPool() {
  static loggedPool p(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 8));
  return p.pool;
}

}  // namespace yarvo
