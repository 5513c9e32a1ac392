#include "task/task.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <thread>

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

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 8));
  return pool;
}

}  // namespace yarvo
