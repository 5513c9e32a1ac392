#include "capture/pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace yarvo {
namespace {

// A quarter of the cores, 2 to 4: enough to split a frame's work, few
// enough to leave the I/O threads and other sessions their share.
int helperCount() { return std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency() / 4), 2, 4); }

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool p(helperCount());
  return p;
}

}  // namespace

int poolHelpers() { return helperCount(); }

void parallelFor(int n, int helpers, const std::function<void(int)>& job) {
  helpers = std::min({helpers, poolHelpers(), n - 1});
  if (helpers <= 0) {
    for (int i = 0; i < n; ++i) job(i);
    return;
  }
  // Every worker, this thread included, takes the next index until none is
  // left, so a helper that starts late simply finds nothing to do.
  struct shared {
    std::atomic<int> next{0};
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  } st;
  auto work = [&] {
    for (int i; (i = st.next.fetch_add(1)) < n;) job(i);
  };
  st.running = helpers;
  for (int k = 0; k < helpers; ++k)
    boost::asio::post(pool(), [&] {
      work();
      std::lock_guard lk(st.mu);
      if (--st.running == 0) st.cv.notify_one();
    });
  work();
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return st.running == 0; });
}

}  // namespace yarvo
