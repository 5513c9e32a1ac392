/*
 * Splits an http or https URL into a server and the rest, builds the matching Host value, and
 * carries one request and its answer over a fresh connection. httpSend resolves the name,
 * connects, adds a TLS handshake for https, then hands the stream to talkOrStop, which runs talk
 * alone or beside a task that waits for the stop signal. All steps share one absolute deadline, so
 * time spent in one is gone for the next. A failure before the whole header is in comes back as an
 * httpAnswer with answered still false.
 */
#include "http/client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>

namespace yarvo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The resolver has no expiry of its own: a timer cancels it at the deadline.
awaitable<std::optional<tcp::resolver::results_type>> resolve(std::string host, std::string port,
                                                              Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto res = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer t(ex, deadline);
  // The handler holds its own reference to the resolver because it may run after this coroutine's
  // frame is gone. Cancelling a pending timer hands it an error, so it then leaves the resolver
  // alone.
  t.async_wait([res](error_code ec) {
    if (!ec) res->cancel();
  });
  auto [ec, results] = co_await res->async_resolve(host, port, useAwait);
  t.cancel();
  if (ec || results.empty()) co_return std::nullopt;
  co_return results;
}

// Writes the request and reads the answer on a connected stream whose
// lowest layer expires at the call's deadline.
template <class Stream>
awaitable<httpAnswer> talk(Stream& s, const httpRequest& req, std::size_t maxBody) {
  httpAnswer x;
  auto [we, wn] = co_await http::async_write(s, req, useAwait);
  (void)wn;
  if (we) co_return x;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.header_limit(16 * 1024);
  p.body_limit(maxBody);
  auto [re, rn] = co_await http::async_read(s, buf, p, useAwait);
  (void)rn;
  // Once the header is complete, a later read error still returns the status and whatever part of
  // the body arrived, with whole left false.
  if (!p.is_header_done()) co_return x;
  x.answered = true;
  x.whole = !re;
  x.res = p.release();
  co_return x;
}

// The answer goes out through a pointer, and *out changes only once talk has returned.
awaitable<void> talkInto(auto* s, const httpRequest* req, std::size_t maxBody, httpAnswer* out) {
  *out = co_await talk(*s, *req, maxBody);
}

// The socket is closed when stop fires, which ends whatever waits on it.
awaitable<void> closeOnStop(auto* s, Signal* stop) {
  co_await stop->wait();
  if (stop->fired()) beast::get_lowest_layer(*s).close();
}

template <class Stream>
awaitable<httpAnswer> talkOrStop(Stream& s, const httpRequest& req, std::size_t maxBody, Signal* stop) {
  if (!stop) co_return co_await talk(s, req, maxBody);
  httpAnswer x;
  // A signal that fired earlier means nothing is written at all.
  if (stop->fired()) co_return x;
  co_await firstOf(talkInto(&s, &req, maxBody, &x), closeOnStop(&s, stop));
  co_return x;
}

}  // namespace

// On false, out and rest may be partly filled, so use them only after true.
bool parseHTTPServer(const std::string& url, httpServer& out, std::string& rest, std::string& why) {
  out = {};
  rest.clear();
  std::string after;
  if (url.rfind("http://", 0) == 0) {
    after = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    out.tls = true;
    after = url.substr(8);
  } else {
    why = "unsupported protocol scheme in " + url;
    return false;
  }
  auto end = after.find_first_of("/?#");
  std::string authority = after.substr(0, end);
  if (end != std::string::npos) rest = after.substr(end);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    why = "no usable host in " + url;
    return false;
  }
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) {
      why = "bad host in " + url;
      return false;
    }
    // "[::1]:8080" has its bracket at 4, so the host is "::1" and the tail ":8080".
    out.host = authority.substr(1, close - 1);
    std::string tail = authority.substr(close + 1);
    if (!tail.empty() && tail[0] == ':') out.port = tail.substr(1);
    else if (!tail.empty()) {
      why = "bad host in " + url;
      return false;
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  // An empty port after the colon means the scheme's own, as for a browser.
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  unsigned p = 0;
  // The number must use up the whole string: "80x" stops early, while "0" and "65536" parse but
  // fall outside the range.
  auto [pe, ec] = std::from_chars(out.port.data(), out.port.data() + out.port.size(), p);
  if (out.host.empty() || ec != std::errc() || pe != out.port.data() + out.port.size() || p == 0 || p > 65535) {
    why = "bad host or port in " + url;
    return false;
  }
  // A fragment is the browser's own and never goes to a server.
  if (rest.find('#') != std::string::npos) {
    why = "a fragment (#) is not allowed in " + url;
    return false;
  }
  // The cast keeps UTF-8 bytes from counting as negative and so as control characters.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      why = "invalid character in " + url;
      return false;
    }
  return true;
}

std::string httpHostHeader(const httpServer& s) {
  std::string h = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  bool defaultPort = s.port == (s.tls ? "443" : "80");
  return defaultPort ? h : h + ":" + s.port;
}

// to and req are taken by value so that they live in this coroutine's frame while the inner tasks
// point at them.
awaitable<httpAnswer> httpSend(httpServer to, httpRequest req, Clock::time_point deadline, std::size_t maxBody,
                               Signal* stop) {
  httpAnswer none;
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await resolve(to.host, to.port, deadline);
  if (!addrs) co_return none;
  if (!to.tls) {
    beast::tcp_stream s(ex);
    s.expires_at(deadline);
    auto [ce, ep] = co_await s.async_connect(*addrs, useAwait);
    (void)ep;
    if (ce) co_return none;
    co_return co_await talkOrStop(s, req, maxBody, stop);
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(ex, ctx);
  // The server name must be set before the handshake, as it travels in the first TLS message.
  if (!SSL_set_tlsext_host_name(s.native_handle(), to.host.c_str())) co_return none;
  s.set_verify_callback(ssl::host_name_verification(to.host));
  beast::get_lowest_layer(s).expires_at(deadline);
  auto [ce, ep] = co_await beast::get_lowest_layer(s).async_connect(*addrs, useAwait);
  (void)ep;
  if (ce) co_return none;
  auto [he] = co_await s.async_handshake(ssl::stream_base::client, useAwait);
  if (he) co_return none;
  co_return co_await talkOrStop(s, req, maxBody, stop);
}

}  // namespace yarvo
