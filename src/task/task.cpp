#include "task/task.h"

#include <algorithm>
#include <thread>

namespace yarvo {

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 8));
  return pool;
}

}  // namespace yarvo
