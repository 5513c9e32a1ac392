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
  // left. The caller waits only for helpers that have started: one still
  // queued when the work runs out finds the batch closed and leaves, so
  // nested calls from pool threads cannot wait on each other. The state is
  // shared because such a late helper still reads it.
  struct shared {
    std::atomic<int> next{0};
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    bool closed = false;
  };
  auto st = std::make_shared<shared>();
  const std::function<void(int)>* jp = &job;
  auto work = [n](shared& s, const std::function<void(int)>& f) {
    for (int i; (i = s.next.fetch_add(1)) < n;) f(i);
  };
  for (int k = 0; k < helpers; ++k)
    boost::asio::post(pool(), [st, jp, work] {
      {
        std::lock_guard lk(st->mu);
        if (st->closed) return;
        ++st->active;
      }
      work(*st, *jp);
      std::lock_guard lk(st->mu);
      if (--st->active == 0) st->cv.notify_one();
    });
  work(*st, job);
  std::unique_lock lk(st->mu);
  st->closed = true;
  st->cv.wait(lk, [&] { return st->active == 0; });
}

}  // namespace yarvo
