#include "http/client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>
#include <mutex>

#include "http/exchange.h"

namespace yarvo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// One context for every call: loading the system's certificate store is
// the slow part of a TLS client, and nothing per call lives in it.
ssl::context& tlsContext() {
  static ssl::context ctx(ssl::context::tls_client);
  static std::once_flag once;
  std::call_once(once, [] {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  });
  return ctx;
}

// The resolver has no expiry of its own: a timer cancels it at the deadline.
awaitable<std::optional<tcp::resolver::results_type>> resolve(std::string host, std::string port,
                                                              Clock::time_point deadline, std::string& why) {
  auto ex = co_await asio::this_coro::executor;
  auto res = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer t(ex, deadline);
  t.async_wait([res](error_code ec) {
    if (!ec) res->cancel();
  });
  auto [ec, results] = co_await res->async_resolve(host, port, useAwait);
  t.cancel();
  if (ec || results.empty()) {
    why = "resolve " + host + ": " + (ec ? ec.message() : "no address");
    co_return std::nullopt;
  }
  co_return results;
}

awaitable<void> talkInto(auto* s, const httpRequest* req, std::size_t maxBody, httpAnswer* out) {
  *out = co_await httpExchange(*s, *req, maxBody);
}

// The socket is closed when stop fires, which ends whatever waits on it.
awaitable<void> closeOnStop(auto* s, Signal* stop) {
  co_await stop->wait();
  if (stop->fired()) beast::get_lowest_layer(*s).close();
}

template <class Stream>
awaitable<httpAnswer> talkOrStop(Stream& s, const httpRequest& req, std::size_t maxBody, Signal* stop) {
  if (!stop) co_return co_await httpExchange(s, req, maxBody);
  httpAnswer x;
  x.why = "stopped";
  if (stop->fired()) co_return x;
  co_await firstOf(talkInto(&s, &req, maxBody, &x), closeOnStop(&s, stop));
  if (stop->fired() && !x.whole) x.why = "stopped";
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

awaitable<httpAnswer> httpSend(httpServer to, httpRequest req, Clock::time_point deadline, std::size_t maxBody,
                               Signal* stop) {
  httpAnswer none;
  auto failed = [&none](std::string why) {
    none.why = std::move(why);
    return none;
  };
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await resolve(to.host, to.port, deadline, none.why);
  if (!addrs) co_return none;
  if (!to.tls) {
    beast::tcp_stream s(ex);
    s.expires_at(deadline);
    auto [ce, ep] = co_await s.async_connect(*addrs, useAwait);
    (void)ep;
    if (ce) co_return failed("connect " + to.host + ": " + ce.message());
    co_return co_await talkOrStop(s, req, maxBody, stop);
  }
  beast::ssl_stream<beast::tcp_stream> s(ex, tlsContext());
  if (!SSL_set_tlsext_host_name(s.native_handle(), to.host.c_str())) co_return failed("tls: bad host name");
  s.set_verify_callback(ssl::host_name_verification(to.host));
  beast::get_lowest_layer(s).expires_at(deadline);
  auto [ce, ep] = co_await beast::get_lowest_layer(s).async_connect(*addrs, useAwait);
  (void)ep;
  if (ce) co_return failed("connect " + to.host + ": " + ce.message());
  auto [he] = co_await s.async_handshake(ssl::stream_base::client, useAwait);
  if (he) co_return failed("tls: " + he.message());
  co_return co_await talkOrStop(s, req, maxBody, stop);
}

std::string fetchReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

awaitable<Result<fetchReply>> httpFetch(std::string method, std::string url, httpHeaders headers, std::string body,
                                       std::chrono::milliseconds timeout, std::size_t maxBody) {
  using R = Result<fetchReply>;
  httpServer to;
  std::string target, why;
  if (!parseHTTPServer(url, to, target, why)) co_return R{{}, Error::of(why)};
  if (target.empty() || target[0] != '/') target = "/" + target;
  httpRequest req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, httpHostHeader(to));
  for (auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST") req.body() = std::move(body);
  req.prepare_payload();
  req.keep_alive(false);
  auto x = co_await httpSend(std::move(to), std::move(req), Clock::now() + timeout, maxBody);
  if (!x.whole) co_return R{{}, Error::of(x.why)};
  co_return R{fetchReplyOf(std::move(x.res)), Error::none()};
}

fetchReply fetchReplyOf(httpResponse&& res) {
  fetchReply out{static_cast<int>(res.result_int()), std::move(res.body()), {}};
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace yarvo
