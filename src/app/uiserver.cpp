#include "app/uiserver.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "log/log.h"

namespace yarvo {

using tcp = asio::ip::tcp;

struct uiServer::impl {
  Executor ex;
  tcp::acceptor acc;
  uiTiming t;
  std::atomic<bool> closed{false};
  impl(Executor e, uiTiming tm) : ex(e), acc(e), t(tm) {}
};

namespace {

awaitable<void> writeSimple(beast::tcp_stream& stream, http::status st, std::string body, bool keep) {
  http::response<http::string_body> res{st, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(keep);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, useAwait);
}

// Closing a socket with the client's bytes still unread makes the kernel
// answer them with a reset, which can destroy our answer before the client
// has read it: a browser still uploading a file the other PC refused would
// see "connection reset" instead of why. So our side ends first and what
// still comes is dropped, for a short while and a bounded amount.
awaitable<void> lingeringClose(beast::tcp_stream& stream, Clock::duration limit) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    stream.expires_after(limit);
    std::array<char, 16384> sink;
    for (std::size_t dropped = 0; dropped < (8u << 20);) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), useAwait);
      if (rec) break;
      dropped += n;
    }
  }
  stream.socket().close(ec);
}

awaitable<void> uiConn(tcp::socket sock, std::shared_ptr<const uiHandler> h, uiTiming t) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  for (;;) {
    uiHeaderParser parser;
    // The header parser would refuse a declared length over its default
    // limit before any route saw it; each route sets the limit it needs.
    parser.body_limit(boost::none);
    stream.expires_after(t.header);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useAwait);
    (void)n;
    if (ec) {
      // A header we cannot parse gets a plain answer; a client that went
      // away or went quiet does not.
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        co_await writeSimple(stream, http::status::bad_request, "bad request", false);
      }
      break;
    }
    stream.expires_never();
    bool keep = false;
    try {
      keep = co_await (*h)(stream, buffer, parser);
    } catch (const std::exception& e) {
      logf("ui request: {}", e.what());
      keep = false;
    }
    if (!keep) break;
  }
  co_await lingeringClose(stream, t.linger);
}

// Out of descriptors (or of kernel memory for sockets): the waiting
// connection stays queued and the listener stays readable, so retrying at
// once would only spin. Wait, longer each time, until one is freed.
bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category());
}

awaitable<void> acceptLoop(std::shared_ptr<uiServer::impl> p, std::shared_ptr<const uiHandler> h) {
  constexpr Clock::duration kFirstPause = std::chrono::milliseconds(10), kLongestPause = std::chrono::seconds(1);
  Clock::duration pause = kFirstPause;
  for (;;) {
    auto [ec, sock] = co_await p->acc.async_accept(asio::make_strand(p->ex), useAwait);
    if (ec) {
      if (p->closed || !p->acc.is_open()) co_return;
      bool starved = outOfResources(ec);
      // One line per stretch of failures, not one per retry.
      if (!starved || pause == kFirstPause) logf("ui accept: {}", ec.message());
      if (starved) {
        co_await sleepFor(pause);
        pause = std::min(pause * 2, kLongestPause);
      } else {
        co_await sleepFor(std::chrono::milliseconds(100));
      }
      continue;
    }
    pause = kFirstPause;
    // Each connection on its own strand: the stream's timer and its reads
    // must not run at once on two of the shared threads.
    auto cex = sock.get_executor();
    spawnDetached(cex, uiConn(std::move(sock), h, p->t));
  }
}

}  // namespace

awaitable<Result<http::request<http::string_body>>> readSmallBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                  uiHeaderParser& parser, std::uint64_t limit,
                                                                  Clock::duration idle) {
  using R = Result<http::request<http::string_body>>;
  if (auto n = parser.content_length(); n && *n > limit)
    co_return R{{}, Error::of("request body too large", errKind::tooBig)};
  http::request_parser<http::string_body> p{std::move(parser)};
  p.body_limit(limit);
  while (!p.is_done()) {
    auto ec = co_await readBodySome(stream, buffer, p, idle);
    if (ec == http::error::body_limit) co_return R{{}, Error::of("request body too large", errKind::tooBig)};
    if (ec == beast::error::timeout) co_return R{{}, Error::of("request body stalled", errKind::timeout)};
    if (ec) co_return R{{}, Error::of(ec.message())};
  }
  co_return R{p.release(), Error::none()};
}

awaitable<bool> uiNotFound(beast::tcp_stream& stream, beast::flat_buffer&, uiHeaderParser& parser) {
  // An unread body would be taken for the next request: close instead.
  bool keep = parser.is_done() && parser.get().keep_alive();
  co_await writeSimple(stream, http::status::not_found, "not found", keep);
  co_return keep;
}

Result<std::shared_ptr<uiServer>> uiServer::listen(Executor ex, const std::string& hostPort, uiTiming t) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return {nullptr, Error::of("listen tcp " + hostPort + ": missing port in address")};
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return {nullptr, Error::of("listen tcp " + hostPort + ": " + ec.message())};
  unsigned long port = 0;
  try {
    port = std::stoul(hostPort.substr(colon + 1));
  } catch (...) {
    port = 70000;
  }
  if (port > 65535) return {nullptr, Error::of("listen tcp " + hostPort + ": invalid port")};
  auto p = std::make_shared<impl>(ex, t);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  p->acc.open(ep.protocol(), ec);
  if (!ec) p->acc.bind(ep, ec);
  if (!ec) p->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, Error::of("listen tcp " + hostPort + ": " + ec.message())};
  auto bound = p->acc.local_endpoint(ec);
  std::string a = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  a += ":" + std::to_string(bound.port());
  return {std::shared_ptr<uiServer>(new uiServer(std::move(p), std::move(a))), Error::none()};
}

uiServer::~uiServer() = default;

void uiServer::serve(uiHandler h) {
  auto hp = std::make_shared<const uiHandler>(std::move(h));
  spawnDetached(p_->ex, acceptLoop(p_, std::move(hp)));
}

void uiServer::close() {
  p_->closed = true;
  asio::post(p_->acc.get_executor(), [p = p_] {
    error_code ec;
    p->acc.close(ec);
  });
}

}  // namespace yarvo
