#include "yamux/ws_stream.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace yarvo {

namespace {

namespace websocket = beast::websocket;

constexpr const char* kClosedUse = "use of closed network connection";

// The socket at the bottom of any of the four stream types.
template <class WS>
auto& lowestSocket(WS& ws) {
  return beast::get_lowest_layer(ws).socket();
}

template <class WS>
class WsStream final : public Stream, public std::enable_shared_from_this<WsStream<WS>> {
 public:
  WsStream(std::shared_ptr<WS> ws, std::string remote, std::size_t maxMessage)
      : ws_(std::move(ws)),
        remote_(std::move(remote)),
        ex_(ws_->get_executor()),
        readTimer_(ex_),
        writeTimer_(ex_) {
    ws_->binary(true);
    ws_->read_message_max(maxMessage);  // 0: no limit
  }
  ~WsStream() override { closeNow(); }

  // Runs on the WebSocket's executor, as every session task of ours does.
  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto self = this->shared_from_this();
    while (in_.size() == 0) {
      if (closed_) co_return Result<std::size_t>{0, closedErr(readTimedOut_)};
      in_.clear();
      bool armed = arm(readDeadline_, readTimer_, readTimedOut_);
      if (readTimedOut_) co_return Result<std::size_t>{0, closedErr(true)};
      auto [ec, n] = co_await ws_->async_read(in_, useAwait);
      if (armed) readTimer_.cancel();
      if (ec) {
        Error e = ec == websocket::error::closed || ec == asio::error::eof ? Error::of(kEOF, errKind::eof)
                  : readTimedOut_                                          ? closedErr(true)
                  : closed_                                                ? closedErr(false)
                  : ec == websocket::error::message_too_big
                      ? Error::of("message too big", errKind::tooBig)
                      : Error::of(ec.message());
        closeNow();
        co_return Result<std::size_t>{0, e};
      }
    }
    std::size_t n = std::min(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data().data(), n);
    in_.consume(n);
    co_return Result<std::size_t>{n, Error::none()};
  }

  awaitable<Error> writeAll(asio::const_buffer buf) override {
    auto self = this->shared_from_this();
    if (closed_) co_return closedErr(writeTimedOut_);
    bool armed = arm(writeDeadline_, writeTimer_, writeTimedOut_);
    if (writeTimedOut_) co_return closedErr(true);
    auto [ec, n] = co_await ws_->async_write(buf, useAwait);
    if (armed) writeTimer_.cancel();
    if (!ec) co_return Error::none();
    Error e = writeTimedOut_ ? closedErr(true) : closed_ ? closedErr(false) : Error::of(ec.message());
    closeNow();
    co_return e;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // The socket belongs to the WebSocket's executor; closing it there
    // wakes a pending read and write with an error.
    asio::post(ex_, [self = this->shared_from_this()] { self->shutSocket(); });
  }

  void setReadDeadline(Clock::time_point t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_.store(t.time_since_epoch().count()); }
  std::string remoteAddr() const override { return remote_; }
  Executor executor() override { return ex_; }

 private:
  Error closedErr(bool timedOut) const {
    return timedOut ? Error::of(kTimeout, errKind::timeout) : Error::of(kClosedUse, errKind::closed);
  }
  // Arms the direction's deadline; a passed one marks it timed out at once.
  bool arm(std::atomic<Clock::rep>& deadline, asio::steady_timer& timer, std::atomic<bool>& timedOut) {
    Clock::rep dl = deadline.load();
    if (dl == 0) return false;
    auto at = Clock::time_point(Clock::duration(dl));
    if (Clock::now() >= at) {
      timedOut = true;
      closeNow();
      return false;
    }
    timer.expires_at(at);
    timer.async_wait([w = this->weak_from_this(), &timedOut](error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self) return;
      timedOut = true;
      self->closeNow();
    });
    return true;
  }
  // On the executor: closes the socket below without a closing handshake
  // (the peer learns of the end from the transport, as with TCP).
  void closeNow() {
    closed_ = true;
    shutSocket();
  }
  void shutSocket() {
    std::lock_guard lk(mu_);
    if (shut_) return;
    shut_ = true;
    error_code ec;
    lowestSocket(*ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    lowestSocket(*ws_).close(ec);
  }

  std::shared_ptr<WS> ws_;
  std::string remote_;
  Executor ex_;
  beast::flat_buffer in_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  bool shut_ = false;
  std::atomic<Clock::rep> readDeadline_{0}, writeDeadline_{0};
  std::atomic<bool> readTimedOut_{false}, writeTimedOut_{false};
  asio::steady_timer readTimer_, writeTimer_;
};

template <class WS>
StreamPtr make(std::shared_ptr<WS> ws, std::string remote, std::size_t maxMessage) {
  return std::make_shared<WsStream<WS>>(std::move(ws), std::move(remote), maxMessage);
}

}  // namespace

StreamPtr wsByteStream(std::shared_ptr<wsOwnPlain> ws, std::string remoteAddr, std::size_t maxMessage) {
  return make(std::move(ws), std::move(remoteAddr), maxMessage);
}
StreamPtr wsByteStream(std::shared_ptr<wsOwnTLS> ws, std::string remoteAddr, std::size_t maxMessage) {
  return make(std::move(ws), std::move(remoteAddr), maxMessage);
}
StreamPtr wsByteStream(std::shared_ptr<wsRefPlain> ws, std::string remoteAddr, std::size_t maxMessage) {
  return make(std::move(ws), std::move(remoteAddr), maxMessage);
}
StreamPtr wsByteStream(std::shared_ptr<wsRefTLS> ws, std::string remoteAddr, std::size_t maxMessage) {
  return make(std::move(ws), std::move(remoteAddr), maxMessage);
}

}  // namespace yarvo
