#include "task/iopool.h"

#include "task/run_logged.h"

namespace yarvo {

ioPool::ioPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    ctx_.push_back(std::make_unique<asio::io_context>(1));
    // The reactor (an epoll descriptor, an eventfd and a timerfd) is made
    // by the first socket or timer on the context. Made that late, it can be
    // the moment descriptors have run out, and then it throws inside an I/O
    // thread. A timer made now brings it up while descriptors are there.
    asio::steady_timer warm(*ctx_.back());
    guards_.push_back(asio::make_work_guard(*ctx_.back()));
  }
  for (auto& c : ctx_) threads_.emplace_back([ctx = c.get()] { runLogged("io", [ctx] { ctx->run(); }); });
}

ioPool::~ioPool() { stop(); }

Executor ioPool::next() { return ctx_[next_.fetch_add(1, std::memory_order_relaxed) % ctx_.size()]->get_executor(); }

Executor ioPool::first() { return ctx_.front()->get_executor(); }

void ioPool::wait() {
  std::unique_lock lk(mu_);
  stopped_.wait(lk, [this] { return done_; });
}

void ioPool::stop() {
  std::lock_guard lk(mu_);
  if (done_) return;
  guards_.clear();
  for (auto& c : ctx_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  done_ = true;
  stopped_.notify_all();
}

}  // namespace yarvo
