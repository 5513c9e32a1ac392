/*
 * Sends one HTTP/1.1 request and reads one reply, over plain TCP or TLS. fetch splits the URL with
 * parseURL, resolves the host, connects, does the handshake for https, and hands the ready stream
 * to exchange, which both branches share. Network failures come back as an Error whose text starts
 * with the step that failed; an HTTP status such as 404 is no failure and arrives in the reply.
 * The one thing kept between calls is the TLS context.
 */
#include "server/client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <mutex>

namespace yarvo::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Result<urlParts> parseURL(const std::string& url) {
  urlParts u;
  std::string rest;
  if (url.rfind("https://", 0) == 0) u.tls = true, rest = url.substr(8);
  else if (url.rfind("http://", 0) == 0) rest = url.substr(7);
  else return {{}, Error::of("not an http or https URL")};
  auto slash = rest.find_first_of("/?#");
  std::string hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // A fragment is the client's own business and does not belong in a request line.
  if (auto h = u.target.find('#'); h != std::string::npos) u.target.resize(h);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  if (hostport.find('@') != std::string::npos) return {{}, Error::of("URL with user information")};
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return {{}, Error::of("bad IPv6 host in URL")};
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') u.port = hostport.substr(close + 2);
  } else if (auto c = hostport.rfind(':'); c != std::string::npos) {
    u.host = hostport.substr(0, c);
    u.port = hostport.substr(c + 1);
  } else {
    u.host = hostport;
  }
  if (u.host.empty()) return {{}, Error::of("URL without a host")};
  // Also covers "host:" with nothing after the colon.
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return {u, Error::none()};
}

std::string fetchReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

namespace {

ssl::context& tlsContext() {
  static ssl::context ctx(ssl::context::tls_client);
  static std::once_flag once;
  // The set-up runs once, before the first caller gets the context, so no handshake sees it half
  // configured.
  std::call_once(once, [] {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  });
  return ctx;
}

template <class Stream>
awaitable<Result<fetchReply>> exchange(Stream& s, beast::tcp_stream& low, http::request<http::string_body>& req,
                                       std::chrono::milliseconds timeout, std::size_t maxBody) {
  // Set once for write and read together, so a slow send leaves less time for the answer. The
  // timer lives in the TCP stream, which is why a TLS stream comes with its lowest layer as low.
  low.expires_after(timeout);
  auto [wec, wn] = co_await http::async_write(s, req, useAwait);
  (void)wn;
  if (wec) co_return Result<fetchReply>{{}, Error::of("send: " + wec.message())};
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // A longer body ends the read with an error; the caller does not get a cut one.
  p.body_limit(maxBody);
  auto [rec, rn] = co_await http::async_read(s, buf, p, useAwait);
  (void)rn;
  if (rec) co_return Result<fetchReply>{{}, Error::of("read: " + rec.message())};
  fetchReply out{static_cast<int>(p.get().result_int()), std::move(p.get().body()), {}};
  // Only the body was moved out above; the fields are still in the parser.
  for (const auto& f : p.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  co_return Result<fetchReply>{std::move(out), Error::none()};
}

}  // namespace

awaitable<Result<fetchReply>> fetch(std::string method, std::string url,
                                    std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                    std::chrono::milliseconds timeout, std::size_t maxBody) {
  using R = Result<fetchReply>;
  auto u = parseURL(url);
  if (u.err) co_return R{{}, u.err};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver res(ex);
  auto [rec, eps] = co_await res.async_resolve(u.value.host, u.value.port, useAwait);
  if (rec) co_return R{{}, Error::of("resolve " + u.value.host + ": " + rec.message())};

  http::request<http::string_body> req{http::string_to_verb(method), u.value.target, 11};
  bool defaultPort = u.value.port == (u.value.tls ? "443" : "80");
  req.set(http::field::host, defaultPort ? u.value.host : u.value.host + ":" + u.value.port);
  req.set(http::field::user_agent, "yarvo-server");
  // set replaces, so a caller's header wins over the two above, and of two with the same name the
  // last one stays.
  for (auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST") req.body() = std::move(body);
  // Works out Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();
  req.keep_alive(false);

  if (!u.value.tls) {
    beast::tcp_stream s(ex);
    s.expires_after(timeout);
    auto [cec, ep] = co_await s.async_connect(eps, useAwait);
    (void)ep;
    if (cec) co_return R{{}, Error::of("connect " + u.value.host + ": " + cec.message())};
    co_return co_await exchange(s, s, req, timeout, maxBody);
  }
  beast::ssl_stream<beast::tcp_stream> s(ex, tlsContext());
  // The name travels in the first handshake message, so it must be set before the handshake.
  if (!SSL_set_tlsext_host_name(s.native_handle(), u.value.host.c_str()))
    co_return R{{}, Error::of("tls: bad host name")};
  // The context checks the chain; this ties the certificate to the host asked for. Without it a
  // valid certificate of another host would pass.
  s.set_verify_callback(ssl::host_name_verification(u.value.host));
  auto& low = beast::get_lowest_layer(s);
  // One deadline for connect and handshake together; exchange starts a new one.
  low.expires_after(timeout);
  auto [cec, ep] = co_await low.async_connect(eps, useAwait);
  (void)ep;
  if (cec) co_return R{{}, Error::of("connect " + u.value.host + ": " + cec.message())};
  auto [hec] = co_await s.async_handshake(ssl::stream_base::client, useAwait);
  if (hec) co_return R{{}, Error::of("tls: " + hec.message())};
  co_return co_await exchange(s, low, req, timeout, maxBody);
}

}  // namespace yarvo::server
