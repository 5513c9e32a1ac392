#include "stream/mem_pipe.h"

#include <cstring>
#include <mutex>

namespace yarvo {

namespace {

struct pipeState {
  explicit pipeState(Executor ex) : wake{Channel<char>(ex, 1), Channel<char>(ex, 1)} {}
  std::mutex mu;
  std::string buf[2];  // buf[i]: bytes on their way to end i
  bool closed = false;
  Channel<char> wake[2];
};

class memEnd final : public Stream {
 public:
  memEnd(std::shared_ptr<pipeState> p, int me, Executor ex, std::string addr)
      : p_(std::move(p)), me_(me), ex_(std::move(ex)), addr_(std::move(addr)) {}
  ~memEnd() override { close(); }

  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer b) override {
    auto p = p_;
    for (;;) {
      {
        std::lock_guard lk(p->mu);
        auto& in = p->buf[me_];
        if (!in.empty()) {
          std::size_t n = std::min(in.size(), b.size());
          std::memcpy(b.data(), in.data(), n);
          in.erase(0, n);
          co_return Result<std::size_t>{n, Error::none()};
        }
        if (p->closed) co_return Result<std::size_t>{0, Error::of(kEOF, errKind::eof)};
      }
      co_await p->wake[me_].receive();
    }
  }
  awaitable<Error> writeAll(asio::const_buffer b) override {
    {
      std::lock_guard lk(p_->mu);
      if (p_->closed) co_return Error::of("use of closed network connection", errKind::closed);
      p_->buf[1 - me_].append(static_cast<const char*>(b.data()), b.size());
    }
    p_->wake[1 - me_].trySend(1);
    co_return Error::none();
  }
  void close() override {
    {
      std::lock_guard lk(p_->mu);
      p_->closed = true;
    }
    p_->wake[0].trySend(1);
    p_->wake[1].trySend(1);
  }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  std::string remoteAddr() const override { return addr_; }
  Executor executor() override { return ex_; }

 private:
  std::shared_ptr<pipeState> p_;
  int me_;
  Executor ex_;
  std::string addr_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> memPipe(Executor ex, std::string addrA, std::string addrB) {
  auto p = std::make_shared<pipeState>(ex);
  return {std::make_shared<memEnd>(p, 0, ex, std::move(addrB)), std::make_shared<memEnd>(p, 1, ex, std::move(addrA))};
}

}  // namespace yarvo
