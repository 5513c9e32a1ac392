#include "overlay/coord_api.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>

#include "codec/codec.h"
#include "overlay/wg_link.h"

namespace yarvo::overlay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxPeers = 4096, kMaxList = 64, kMaxText = 256;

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

struct exchange {
  bool answered = false;
  http::response<http::string_body> res;
  bool whole = false;
};

template <class Stream>
awaitable<exchange> talk(Stream& s, const http::request<http::string_body>& req) {
  exchange x;
  auto [we, wn] = co_await http::async_write(s, req, useAwait);
  (void)wn;
  if (we) co_return x;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.header_limit(16 * 1024);
  p.body_limit(kCoordMaxBody);
  auto [re, rn] = co_await http::async_read(s, buf, p, useAwait);
  (void)rn;
  if (!p.is_header_done()) co_return x;
  x.answered = true;
  x.whole = !re;
  x.res = p.release();
  co_return x;
}

awaitable<void> talkInto(auto* s, const http::request<http::string_body>* req, exchange* out) {
  *out = co_await talk(*s, *req);
}

// The socket is closed when stop fires, which ends whatever waits on it.
awaitable<void> closeOnStop(auto* s, Signal* stop) {
  co_await stop->wait();
  if (stop->fired()) beast::get_lowest_layer(*s).close();
}

template <class Stream>
awaitable<exchange> talkOrStop(Stream& s, const http::request<http::string_body>& req, Signal* stop) {
  if (!stop) co_return co_await talk(s, req);
  exchange x;
  if (stop->fired()) co_return x;
  co_await firstOf(talkInto(&s, &req, &x), closeOnStop(&s, stop));
  co_return x;
}

awaitable<exchange> send(coordURL u, http::request<http::string_body> req, Clock::time_point deadline,
                         Signal* stop) {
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
    co_return co_await talkOrStop(s, req, stop);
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
  co_return co_await talkOrStop(s, req, stop);
}

const std::string* stringAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().size() > kMaxText) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

bool parseCoordURL(const std::string& url, coordURL& out, std::string& why) {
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
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  if (authority.empty() || authority.find('@') != std::string::npos ||
      out.path.find_first_of("?#") != std::string::npos) {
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
    if (after.size() > 1 && after[0] == ':') out.port = after.substr(1);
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
  unsigned p = 0;
  auto [end, ec] = std::from_chars(out.port.data(), out.port.data() + out.port.size(), p);
  if (out.host.empty() || ec != std::errc() || end != out.port.data() + out.port.size() || p == 0 || p > 65535) {
    why = "bad host or port in " + url;
    return false;
  }
  for (char c : out.path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      why = "invalid character in " + url;
      return false;
    }
  return true;
}

std::string coordHostHeader(const coordURL& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  bool defaultPort = u.port == (u.tls ? "443" : "80");
  return defaultPort ? h : h + ":" + u.port;
}

awaitable<coordReply> coordCall(coordURL base, std::string method, std::string path, std::string token,
                                std::optional<nlohmann::json> body, Clock::time_point deadline, Signal* stop) {
  coordReply r;
  http::request<http::string_body> req{method == "POST" ? http::verb::post : http::verb::get, base.path + path, 11};
  req.set(http::field::host, coordHostHeader(base));
  req.set(http::field::user_agent, "Yarvo-node");
  if (!token.empty()) req.set(http::field::authorization, "Node " + token);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  req.prepare_payload();
  req.keep_alive(false);
  auto x = co_await send(std::move(base), std::move(req), deadline, stop);
  if (!x.answered) {
    r.err = Error::of(Clock::now() >= deadline ? "coordination server: no answer in time"
                                               : "coordination server cannot be reached",
                      Clock::now() >= deadline ? errKind::timeout : errKind::refused);
    co_return r;
  }
  r.status = x.res.result_int();
  if (auto ra = x.res.find(http::field::retry_after); ra != x.res.end()) {
    unsigned secs = 0;
    auto v = ra->value();
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec == std::errc() && end == v.data() + v.size()) r.retryAfter = std::chrono::seconds(std::min(secs, 3600u));
  }
  r.body = x.whole ? nlohmann::json::parse(x.res.body(), nullptr, false)
                   : nlohmann::json(nlohmann::json::value_t::discarded);
  if (r.status != 200) {
    if (r.body.is_object()) {
      if (auto c = stringAt(r.body, "code")) r.code = *c;
      if (auto e = stringAt(r.body, "error")) r.error = *e;
    }
    if (r.error.empty()) r.error = "coordination server answered " + std::to_string(r.status);
  } else if (!r.body.is_object()) {
    r.err = Error::of("coordination server sent an answer that could not be read");
  }
  co_return r;
}

std::string keyHex(const Key32& k) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::optional<Key32> keyFromHex(std::string_view s) {
  std::string raw;
  if (s.size() != 64 || !hexDecode(s, raw) || raw.size() != 32) return std::nullopt;
  Key32 k;
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

std::optional<coordPeer> parsePeer(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  coordPeer p;
  auto key = stringAt(j, "node_key");
  auto name = stringAt(j, "host_name");
  if (!key || !name) return std::nullopt;
  auto k = keyFromHex(*key);
  if (!k) return std::nullopt;
  p.key = *k;
  p.hostName = *name;
  if (auto it = j.find("addrs"); it != j.end() && it->is_array() && it->size() <= kMaxList) {
    for (auto& a : *it) {
      if (!a.is_string()) return std::nullopt;
      error_code ec;
      auto addr = asio::ip::make_address(a.get_ref<const std::string&>(), ec);
      if (ec) return std::nullopt;
      p.addrs.push_back(addr);
    }
  }
  // An endpoint that is not one is skipped: the others may still work.
  if (auto it = j.find("endpoints"); it != j.end() && it->is_array())
    for (auto& e : *it) {
      if (p.endpoints.size() >= kMaxList) break;
      if (!e.is_string()) continue;
      if (auto ep = parseEndpoint(e.get_ref<const std::string&>())) p.endpoints.push_back(*ep);
    }
  if (auto r = stringAt(j, "relay")) p.relay = *r;
  if (auto it = j.find("online"); it != j.end() && it->is_boolean()) p.online = it->get<bool>();
  return p;
}

std::optional<registerAnswer> parseRegister(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  registerAnswer r;
  auto a4 = stringAt(j, "addr4");
  if (!a4) return std::nullopt;
  error_code ec;
  r.addr4 = asio::ip::make_address_v4(*a4, ec);
  if (ec) return std::nullopt;
  if (auto a6 = stringAt(j, "addr6"); a6 && !a6->empty()) {
    r.addr6 = asio::ip::make_address_v6(*a6, ec);
    if (ec) return std::nullopt;
  }
  if (auto t = stringAt(j, "node_token")) r.nodeToken = *t;
  if (auto h = stringAt(j, "host_name")) r.hostName = *h;
  if (auto rl = stringAt(j, "relay")) r.relay = *rl;
  if (auto it = j.find("stun"); it != j.end() && it->is_array())
    for (auto& s : *it)
      if (s.is_string() && r.stun.size() < kMaxList && s.get_ref<const std::string&>().size() <= kMaxText)
        r.stun.push_back(s.get<std::string>());
  return r;
}

std::optional<pollAnswer> parsePoll(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  pollAnswer p;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_unsigned()) return std::nullopt;
  p.version = v->get<std::uint64_t>();
  if (auto it = j.find("peers"); it != j.end() && it->is_array()) {
    if (it->size() > kMaxPeers) return std::nullopt;
    for (auto& x : *it)
      if (auto peer = parsePeer(x)) p.peers.push_back(std::move(*peer));
  }
  if (auto it = j.find("removed"); it != j.end() && it->is_array()) {
    if (it->size() > kMaxPeers) return std::nullopt;
    for (auto& x : *it)
      if (x.is_string())
        if (auto k = keyFromHex(x.get_ref<const std::string&>())) p.removed.push_back(*k);
  }
  return p;
}

}  // namespace yarvo::overlay
