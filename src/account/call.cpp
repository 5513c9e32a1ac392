#include "account/call.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>


#include "app/app.h"

namespace yarvo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct exchange {
  bool answered = false;
  int status = 0;
  std::string body;
  bool bodyOK = false;  // read whole and under the limit
};

// The resolver has no expiry of its own: a timer cancels it at the deadline.
awaitable<std::optional<tcp::resolver::results_type>> resolve(std::string host, std::string port,
                                                              Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto res = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer t(ex, deadline);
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
awaitable<exchange> talk(Stream& s, http::request<http::string_body>& req) {
  exchange x;
  auto [we, wn] = co_await http::async_write(s, req, useAwait);
  (void)wn;
  if (we) co_return x;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.header_limit(16 * 1024);
  p.body_limit(kMaxAnswerBody);
  auto [re, rn] = co_await http::async_read(s, buf, p, useAwait);
  (void)rn;
  if (!p.is_header_done()) co_return x;
  x.answered = true;
  x.status = p.get().result_int();
  x.bodyOK = !re;
  if (x.bodyOK) x.body = std::move(p.get().body());
  co_return x;
}

awaitable<exchange> send(urlParts u, http::request<http::string_body> req, Clock::time_point deadline) {
  exchange none;
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await resolve(u.host, u.port, deadline);
  if (!addrs) co_return none;
  if (!u.tls) {
    beast::tcp_stream s(ex);
    s.expires_at(deadline);
    auto [ce, ep] = co_await s.async_connect(*addrs, useAwait);
    (void)ep;
    if (ce) co_return none;
    co_return co_await talk(s, req);
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(ex, ctx);
  if (!SSL_set_tlsext_host_name(s.native_handle(), u.host.c_str())) co_return none;
  s.set_verify_callback(ssl::host_name_verification(u.host));
  beast::get_lowest_layer(s).expires_at(deadline);
  auto [ce, ep] = co_await beast::get_lowest_layer(s).async_connect(*addrs, useAwait);
  (void)ep;
  if (ce) co_return none;
  auto [he] = co_await s.async_handshake(ssl::stream_base::client, useAwait);
  if (he) co_return none;
  co_return co_await talk(s, req);
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value under key, the exact spelling first, then any letter case.
const nlohmann::json* member(const nlohmann::json& o, const std::string& key) {
  if (auto it = o.find(key); it != o.end()) return &*it;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (sameKey(it.key(), key)) return &*it;
  return nullptr;
}

}  // namespace

bool parseURL(const std::string& url, urlParts& out, std::string& why) {
  out = {};
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    out.tls = true;
    rest = url.substr(8);
  } else {
    why = "unsupported protocol scheme in " + url;
    return false;
  }
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.target[0] == '?') out.target = "/" + out.target;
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
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] == ':') out.port = after.substr(1);
    else if (!after.empty()) {
      why = "bad host in " + url;
      return false;
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  bool digits = out.port.size() <= 5;
  for (char c : out.port) digits = digits && c >= '0' && c <= '9';
  if (out.host.empty() || !digits || std::stoul(out.port) > 65535) {
    why = "bad host or port in " + url;
    return false;
  }
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      why = "invalid character in " + url;
      return false;
    }
  }
  return true;
}

awaitable<acctReply> acctCall(std::string base, std::string method, std::string path, std::string token,
                              std::optional<nlohmann::json> body, std::vector<std::string> want,
                              Clock::duration timeout) {
  acctReply r;
  urlParts u;
  std::string why;
  if (!parseURL(base + path, u, why)) {
    r.err = Error::of(why);
    co_return r;
  }
  http::request<http::string_body> req{method == "POST" ? http::verb::post : http::verb::get, u.target, 11};
  bool defaultPort = u.port == (u.tls ? "443" : "80");
  std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  req.set(http::field::host, defaultPort ? hostHeader : hostHeader + ":" + u.port);
  req.set(http::field::user_agent, std::string("Yarvo/") + kVersion);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  req.prepare_payload();
  req.keep_alive(false);

  auto x = co_await send(std::move(u), std::move(req), Clock::now() + timeout);
  if (!x.answered) {
    r.err = Error::of(kNoServer);
    co_return r;
  }
  r.status = x.status;
  auto parsed = x.bodyOK ? nlohmann::json::parse(x.body, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (x.status == 200) {
    if (want.empty()) co_return r;
    bool ok = parsed.is_object();
    for (auto& k : want) {
      if (!ok) break;
      const auto* v = member(parsed, k);
      if (!v || v->is_null()) continue;
      if (!v->is_string()) ok = false;
      else r.fields[k] = v->get<std::string>();
    }
    if (!ok) {
      r.fields.clear();
      r.err = Error::of(kUnreadable);
    }
    co_return r;
  }
  std::string text;
  if (parsed.is_object()) {
    if (const auto* e = member(parsed, "error"); e && e->is_string()) text = e->get<std::string>();
  }
  r.err = Error::of(text.empty() ? fmt::format("Yarvo server answered {}", x.status) : text);
  co_return r;
}

}  // namespace yarvo
