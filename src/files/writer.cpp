#include "files/writer.h"

namespace yarvo {

fileWriter::fileWriter() = default;

fileWriter::strand& fileWriter::lane() {
  if (!strand_) {
    strand_.emplace(asio::make_strand(blockingPool().get_executor()));
    slots_ = std::make_shared<Channel<char>>(blockingPool().get_executor(), kMaxQueued);
  }
  return *strand_;
}

awaitable<void> fileWriter::post(std::function<void()> job) {
  auto& s = lane();
  co_await slots_->send(1);
  asio::post(s, [job = std::move(job), slots = slots_]() {
    try {
      job();
    } catch (...) {
      reportTaskFailure(std::current_exception());
    }
    slots->tryReceive();
  });
}

void fileWriter::postNow(std::function<void()> job) {
  asio::post(lane(), [job = std::move(job)]() {
    try {
      job();
    } catch (...) {
      reportTaskFailure(std::current_exception());
    }
  });
}

awaitable<Error> fileWriter::run(std::function<Error()> job) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [](auto handler, strand s, std::function<Error()> job) {
        asio::post(s, [job = std::move(job), h = std::move(handler)]() mutable {
          Error e;
          try {
            auto j = std::move(job);  // gone before the caller resumes
            e = j();
          } catch (...) {
            reportTaskFailure(std::current_exception());
            e = Error::of("disk job failed");
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), e = std::move(e)]() mutable { std::move(h)(std::move(e)); });
        });
      },
      asio::use_awaitable, lane(), std::move(job));
}

}  // namespace yarvo
