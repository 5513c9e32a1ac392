#include "task/task.h"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <thread>

namespace yarvo {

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
