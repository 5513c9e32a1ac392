#include "task/iopool.h"

namespace yarvo {

ioPool::ioPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    ctx_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*ctx_.back()));
  }
  for (auto& c : ctx_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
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
