#include "phone/server.h"

#include "log/log.h"

namespace yarvo {

using tcp = asio::ip::tcp;

struct phoneServer::conn {
  Executor ex;
  beast::tcp_stream* stream = nullptr;  // valid while registered; touched on ex only
  bool busy = false;                    // a request is being served
  bool hijacked = false;                // a WebSocket took it over
};

phoneServer::phoneServer(Executor ex) : ex_(ex), acc_(ex) {}

phoneServer::~phoneServer() = default;

Result<std::shared_ptr<phoneServer>> phoneServer::listen(Executor ex, int port) {
  auto self = std::shared_ptr<phoneServer>(new phoneServer(ex));
  auto open = [&](const tcp::endpoint& ep, bool dual) {
    error_code ec;
    self->acc_.open(ep.protocol(), ec);
    if (!ec && dual) self->acc_.set_option(asio::ip::v6_only(false), ec);
    // A phone that was connected a moment ago leaves the port in TIME_WAIT;
    // switching on again must not fail for that.
    if (!ec) self->acc_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) self->acc_.bind(ep, ec);
    if (!ec) self->acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      self->acc_.close(ignored);
    }
    return ec;
  };
  auto p = static_cast<unsigned short>(port);
  error_code ec = open(tcp::endpoint(tcp::v6(), p), true);
  // Without IPv6 on this system, IPv4 alone; a port in use fails the same either way.
  if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied)
    ec = open(tcp::endpoint(tcp::v4(), p), false);
  if (ec) return {nullptr, Error::of(ec.message())};
  return {self, Error::none()};
}

void phoneServer::serve(ExecutorPicker pick, handler h, Clock::duration header) {
  auto hp = std::make_shared<const handler>(std::move(h));
  spawnDetached(ex_, acceptLoop(shared_from_this(), std::move(pick), std::move(hp), header));
}

awaitable<void> phoneServer::acceptLoop(std::shared_ptr<phoneServer> self, ExecutorPicker pick,
                                        std::shared_ptr<const handler> h, Clock::duration header) {
  for (;;) {
    Executor cex = pick ? pick() : self->ex_;
    auto [ec, sock] = co_await self->acc_.async_accept(cex, useAwait);
    if (ec) {
      {
        std::lock_guard lk(self->mu_);
        if (self->stopping_) co_return;
      }
      if (!self->acc_.is_open()) co_return;
      // Out of descriptors, most likely: the waiting caller stays queued,
      // so retrying at once would only spin.
      logf("phone accept: {}", ec.message());
      co_await sleepFor(std::chrono::milliseconds(200));
      continue;
    }
    spawnDetached(cex, serveConn(self, std::move(sock), h, header));
  }
}

namespace {

awaitable<void> answerBadRequest(beast::tcp_stream& s) {
  http::response<http::string_body> res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = "bad request";
  res.prepare_payload();
  co_await http::async_write(s, res, useAwait);
}

std::string remoteOf(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

awaitable<void> phoneServer::serveConn(std::shared_ptr<phoneServer> self, tcp::socket sock,
                                       std::shared_ptr<const handler> h, Clock::duration header) {
  std::string remote = remoteOf(sock);
  // An update ends with a one-byte "E" right behind its records: with
  // Nagle's algorithm it would wait for the phone's delayed ACK, 40 ms.
  error_code nd;
  sock.set_option(tcp::no_delay(true), nd);
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  auto c = std::make_shared<conn>();
  c->ex = co_await asio::this_coro::executor;
  c->stream = &stream;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(self->mu_);
    if (self->stopping_) co_return;
    id = ++self->nextID_;
    self->conns_[id] = c;
  }
  for (;;) {
    headerParser parser;
    parser.body_limit(boost::none);
    stream.expires_after(header);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useAwait);
    (void)n;
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          ec != asio::error::bad_descriptor)
        co_await answerBadRequest(stream);
      break;
    }
    stream.expires_never();
    {
      std::lock_guard lk(self->mu_);
      if (self->stopping_) break;
      c->busy = true;
    }
    bool keep = false;
    try {
      auto hijack = [self, c] {
        std::lock_guard lk(self->mu_);
        c->hijacked = true;
        self->changed_.notify_all();
      };
      keep = co_await (*h)(phoneReq{stream, buffer, parser, remote, hijack});
    } catch (const std::exception& e) {
      logf("phone request: {}", e.what());
      keep = false;
    }
    {
      std::lock_guard lk(self->mu_);
      c->busy = false;
      if (self->stopping_) keep = false;
      self->changed_.notify_all();
    }
    if (!keep) break;
  }
  {
    std::lock_guard lk(self->mu_);
    self->conns_.erase(id);
    c->stream = nullptr;
    self->changed_.notify_all();
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

void phoneServer::closeConn(std::uint64_t id) {
  std::shared_ptr<conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    c = it->second;
  }
  asio::post(c->ex, [self = shared_from_this(), c] {
    // On the connection's own thread: it cannot end between this check and the close.
    std::lock_guard lk(self->mu_);
    if (c->stream) {
      error_code ec;
      c->stream->socket().close(ec);
    }
  });
}

void phoneServer::stop(Clock::duration limit) {
  std::vector<std::uint64_t> idle;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [id, c] : conns_)
      if (!c->busy && !c->hijacked) idle.push_back(id);
  }
  asio::post(acc_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->acc_.close(ec);
    std::lock_guard lk(self->mu_);
    self->accClosed_ = true;
    self->changed_.notify_all();
  });
  for (auto id : idle) closeConn(id);

  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint64_t> left;
  {
    std::unique_lock lk(mu_);
    auto busyLeft = [this] {
      for (auto& [id, c] : conns_)
        if (!c->hijacked) return true;
      return false;
    };
    // Once stop returns the port is free again, for a switch-on right after.
    changed_.wait_until(lk, deadline, [&] { return accClosed_ && !busyLeft(); });
    for (auto& [id, c] : conns_)
      if (!c->hijacked) left.push_back(id);
  }
  for (auto id : left) closeConn(id);
}

}  // namespace yarvo
