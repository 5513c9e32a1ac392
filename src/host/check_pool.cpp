#include "host/check_pool.h"

namespace yarvo {

namespace {
asio::thread_pool& checkPool() {
  static asio::thread_pool pool(2);
  return pool;
}
}  // namespace

awaitable<bool> onCheckPool(std::function<bool()> check) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [](auto handler, std::function<bool()> check) {
        asio::post(checkPool(), [check = std::move(check), h = std::move(handler)]() mutable {
          bool ok = false;
          try {
            auto job = std::move(check);  // gone before the caller resumes
            ok = job();
          } catch (...) {
            ok = false;
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), ok]() mutable { std::move(h)(ok); });
        });
      },
      asio::use_awaitable, std::move(check));
}

}  // namespace yarvo
