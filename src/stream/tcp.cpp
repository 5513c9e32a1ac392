#include "stream/tcp.h"

#include <atomic>
#include <cctype>
#include <mutex>

namespace yarvo {

namespace {

using asio::ip::tcp;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Splits "host:port"; "[v6]:port" keeps the brackets off the host.
bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

constexpr const char* kClosedUse = "use of closed network connection";

class TcpStream final : public Stream, public std::enable_shared_from_this<TcpStream> {
 public:
  explicit TcpStream(tcp::socket sock)
      : sock_(std::move(sock)), readTimer_(sock_.get_executor()), writeTimer_(sock_.get_executor()) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    sock_.set_option(tcp::no_delay(true), ec);
  }
  ~TcpStream() override { close(); }

  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    return io(buf, readDeadline_, readTimer_, readTimedOut_, true);
  }

  awaitable<Error> writeAll(asio::const_buffer buf) override {
    auto self = shared_from_this();
    while (buf.size() > 0) {
      auto r = co_await io(asio::mutable_buffer(const_cast<void*>(buf.data()), buf.size()), writeDeadline_,
                           writeTimer_, writeTimedOut_, false);
      if (!r.ok()) co_return r.err;
      buf += r.value;
    }
    co_return Error::none();
  }

  // One gathered write_some per round, so a batch of frames costs one
  // system call and no copy into a staging buffer.
  awaitable<Error> writeAllv(std::span<const asio::const_buffer> bufs) override {
    auto self = shared_from_this();
    std::vector<asio::const_buffer> left(bufs.begin(), bufs.end());
    std::size_t first = 0;
    while (first < left.size()) {
      if (left[first].size() == 0) {
        ++first;
        continue;
      }
      auto r = co_await ioV(std::span<const asio::const_buffer>(left).subspan(first));
      if (!r.ok()) co_return r.err;
      std::size_t n = r.value;
      while (n > 0 && first < left.size()) {
        std::size_t m = std::min(n, left[first].size());
        left[first] += m;
        n -= m;
        if (left[first].size() == 0) ++first;
      }
    }
    co_return Error::none();
  }

  void close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  void setReadDeadline(Clock::time_point t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_.store(t.time_since_epoch().count()); }
  std::string remoteAddr() const override { return remote_; }
  Executor executor() override { return sock_.get_executor(); }

 private:
  // At most this many pieces per system call (well under IOV_MAX).
  static constexpr std::size_t kMaxPieces = 256;

  awaitable<Result<std::size_t>> ioV(std::span<const asio::const_buffer> bufs) {
    if (bufs.size() > kMaxPieces) bufs = bufs.first(kMaxPieces);
    std::vector<asio::const_buffer> seq(bufs.begin(), bufs.end());
    co_return co_await io(asio::mutable_buffer{}, writeDeadline_, writeTimer_, writeTimedOut_, false, &seq);
  }

  awaitable<Result<std::size_t>> io(asio::mutable_buffer buf, std::atomic<Clock::rep>& deadline,
                                    asio::steady_timer& timer, std::atomic<bool>& timedOut, bool reading,
                                    const std::vector<asio::const_buffer>* seq = nullptr) {
    auto self = shared_from_this();
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Result<std::size_t>{0, Error::of(timedOut ? kTimeout : kClosedUse, timedOut ? errKind::timeout : errKind::closed)};
    }
    Clock::rep dl = deadline.load();
    bool armed = false;
    if (dl != 0) {
      auto at = Clock::time_point(Clock::duration(dl));
      if (Clock::now() >= at) {
        timedOut = true;
        close();
        co_return Result<std::size_t>{0, Error::of(kTimeout, errKind::timeout)};
      }
      timer.expires_at(at);
      timer.async_wait([self, &timedOut](error_code ec) {
        if (ec) return;
        timedOut = true;
        self->close();
      });
      armed = true;
    }
    auto [ec, n] = co_await asio::async_initiate<decltype(useAwait), void(error_code, std::size_t)>(
        [this, buf, reading, seq](auto handler) {
          std::lock_guard lk(mu_);
          if (closed_) {
            auto ex = asio::get_associated_executor(handler, sock_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { h(asio::error::bad_descriptor, 0); });
            return;
          }
          if (reading)
            sock_.async_read_some(buf, std::move(handler));
          else if (seq)
            sock_.async_write_some(*seq, std::move(handler));
          else
            sock_.async_write_some(asio::const_buffer(buf.data(), buf.size()), std::move(handler));
        },
        useAwait);
    if (armed) timer.cancel();
    if (!ec) co_return Result<std::size_t>{n, Error::none()};
    if (timedOut) co_return Result<std::size_t>{n, Error::of(kTimeout, errKind::timeout)};
    if (ec == asio::error::eof) co_return Result<std::size_t>{n, Error::of(kEOF, errKind::eof)};
    bool closedByUs;
    {
      std::lock_guard lk(mu_);
      closedByUs = closed_;
    }
    if (closedByUs) co_return Result<std::size_t>{n, Error::of(kClosedUse, errKind::closed)};
    co_return Result<std::size_t>{n, Error::of(lowerFirst(ec.message()))};
  }

  std::mutex mu_;  // guards closed_ and every use of sock_ that may race close()
  tcp::socket sock_;
  bool closed_ = false;
  std::string remote_;
  std::atomic<Clock::rep> readDeadline_{0}, writeDeadline_{0};
  std::atomic<bool> readTimedOut_{false}, writeTimedOut_{false};
  asio::steady_timer readTimer_, writeTimer_;  // each used only by its own direction's task
};

class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acc, ExecutorPicker place) : acc_(std::move(acc)), place_(std::move(place)) {
    error_code ec;
    auto ep = acc_.local_endpoint(ec);
    if (!ec) addr_ = endpointText(ep);
  }
  ~TcpListener() override { close(); }

  awaitable<Result<StreamPtr>> accept() override {
    auto [ec, sock] = co_await asio::async_initiate<decltype(useAwait), void(error_code, tcp::socket)>(
        [this](auto handler) {
          std::lock_guard lk(mu_);
          if (closed_) {
            auto ex = asio::get_associated_executor(handler, acc_.get_executor());
            asio::post(ex, [h = std::move(handler), ex2 = acc_.get_executor()]() mutable {
              h(asio::error::bad_descriptor, tcp::socket(ex2));
            });
            return;
          }
          acc_.async_accept(place_ ? place_() : acc_.get_executor(), std::move(handler));
        },
        useAwait);
    if (ec) {
      bool closed;
      {
        std::lock_guard lk(mu_);
        closed = closed_;
      }
      co_return Result<StreamPtr>{nullptr, Error::of(closed ? kClosedUse : lowerFirst(ec.message()), closed ? errKind::closed : errKind::other)};
    }
    co_return Result<StreamPtr>{tcpStreamFromSocket(std::move(sock)), Error::none()};
  }

  void close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    error_code ec;
    acc_.close(ec);
  }

  std::string addr() const override { return addr_; }

 private:
  std::mutex mu_;
  tcp::acceptor acc_;
  ExecutorPicker place_;
  bool closed_ = false;
  std::string addr_;
};

awaitable<Result<StreamPtr>> dialOnStrand(std::string hostPort, Clock::time_point deadline, Signal* cancel) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!splitHostPort(hostPort, host, port))
    co_return Result<StreamPtr>{nullptr, Error::of("dial tcp " + hostPort + ": missing port in address")};

  auto sock = std::make_shared<tcp::socket>(ex);
  auto fail = std::make_shared<std::string>();
  auto refused = std::make_shared<bool>(false);
  auto connectTask = [](std::shared_ptr<tcp::socket> sock, std::string host, std::string port,
                        std::shared_ptr<std::string> fail, std::shared_ptr<bool> refused) -> awaitable<void> {
    tcp::resolver res(co_await asio::this_coro::executor);
    auto [rec, eps] = co_await res.async_resolve(host, port, useAwait);
    if (rec) {
      *fail = "lookup " + host + ": " + lowerFirst(rec.message());
      co_return;
    }
    auto [cec, ep] = co_await asio::async_connect(*sock, eps, useAwait);
    (void)ep;
    if (cec) *fail = "connect: " + lowerFirst(cec.message());
    if (cec == asio::error::connection_refused) *refused = true;
  };
  // The losers close the socket themselves so that a connect which ignores
  // cancellation still ends at once.
  auto timerTask = [](std::shared_ptr<tcp::socket> sock, Clock::time_point at) -> awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    auto [ec] = co_await t.async_wait(useAwait);
    if (!ec) {
      error_code e;
      sock->close(e);
    }
  };
  auto cancelTask = [](std::shared_ptr<tcp::socket> sock, Signal* cancel) -> awaitable<void> {
    if (!cancel) {
      asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await t.async_wait(useAwait);
      co_return;
    }
    co_await cancel->wait();
    // The wait also ends when the connect wins and this task is cancelled:
    // only a signal that really fired may take the socket away.
    if (!cancel->fired()) co_return;
    error_code e;
    sock->close(e);
  };
  std::size_t which = 0;
  try {
    which = co_await firstOf(connectTask(sock, host, port, fail, refused), timerTask(sock, deadline), cancelTask(sock, cancel));
  } catch (const std::exception& e) {
    *fail = e.what();
  }
  if (which == 1)
    co_return Result<StreamPtr>{nullptr, Error::of("dial tcp " + hostPort + ": i/o timeout", errKind::timeout)};
  if (which == 2)
    co_return Result<StreamPtr>{nullptr,
                                Error::of("dial tcp " + hostPort + ": operation was canceled", errKind::cancelled)};
  if (!fail->empty())
    co_return Result<StreamPtr>{nullptr, Error::of("dial tcp " + hostPort + ": " + *fail, *refused ? errKind::refused : errKind::other)};
  co_return Result<StreamPtr>{tcpStreamFromSocket(std::move(*sock)), Error::none()};
}

}  // namespace

StreamPtr tcpStreamFromSocket(tcp::socket sock) { return std::make_shared<TcpStream>(std::move(sock)); }

Result<ListenerPtr> tcpListen(Executor ex, const std::string& hostPort, ExecutorPicker place) {
  std::string host, port;
  if (!splitHostPort(hostPort, host, port))
    return {nullptr, Error::of("listen tcp " + hostPort + ": missing port in address")};
  error_code ec;
  tcp::resolver res(ex);
  auto eps = res.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || eps.empty()) return {nullptr, Error::of("listen tcp " + hostPort + ": " + lowerFirst(ec.message()))};
  auto ep = eps.begin()->endpoint();
  tcp::acceptor acc(ex);
  if (acc.open(ep.protocol(), ec); !ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, Error::of("listen tcp " + hostPort + ": bind: " + lowerFirst(ec.message()))};
  return {std::make_shared<TcpListener>(std::move(acc), std::move(place)), Error::none()};
}

awaitable<Result<StreamPtr>> tcpDial(const std::string& hostPort, Clock::time_point deadline, Signal* cancel,
                                     ExecutorPicker place) {
  // The dial's racing tasks share the socket, so they run on one strand; the
  // stream keeps that strand as its executor, which costs nothing later.
  Executor ex = place ? place() : co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), dialOnStrand(hostPort, deadline, cancel),
                                    asio::use_awaitable);
}

}  // namespace yarvo
