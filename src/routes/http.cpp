#include "routes/http.h"

#include <openssl/crypto.h>

#include <array>

#include "proto/json.h"

namespace yarvo {

std::string reqTarget::get(std::string_view key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

bool foreignOrigin(const http::request_header<>& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return false;
  // The host part of an Origin ("http://127.0.0.1:5000" -> "127.0.0.1:5000").
  std::string_view origin = it->value();
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  return !beast::iequals(origin.substr(0, origin.find('/')), req[http::field::host]);
}

reqTarget splitTarget(std::string_view target) {
  reqTarget t;
  auto q = target.find('?');
  t.path = urlDecode(target.substr(0, q), false);
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = urlDecode(pair.substr(0, eq), true);
    std::string val = eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1), true);
    // The first value of a repeated key counts, as in the usual query readers.
    t.query.emplace(std::move(key), std::move(val));
  }
  return t;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // The length of the token is no secret (always 32); only its bytes are.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool tokenOK(const http::request_header<>& h, const reqTarget& t, std::string_view addr, std::string_view token) {
  std::string given(h["X-Token"]);
  if (given.empty()) given = t.get("t");
  // A page served under any other host name (a DNS name that resolves to
  // loopback, say) belongs to another site and must not reach the API.
  auto host = h[http::field::host];
  bool hostOK = h.count(http::field::host) == 1 && host == addr;
  bool tokOK = sameSecret(given, token);
  return hostOK && tokOK;
}

httpReply plainReply(http::status st, std::string body, const http::request_header<>& req) {
  httpReply r{st, req.version()};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::move(body);
  return r;
}

httpReply jsonReply(const nlohmann::json& v, const http::request_header<>& req) {
  httpReply r{http::status::ok, req.version()};
  r.set(http::field::content_type, "application/json");
  r.set(http::field::cache_control, "no-store");
  r.body() = compactJSON(v) + "\n";
  return r;
}

awaitable<nlohmann::json> readJSONBody(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p,
                                       bool& keepAlive, Clock::duration idle) {
  // The parser checks its limit against Content-Length only while reading
  // the header, which is already behind us: check the declared length here.
  if (p.content_length() && *p.content_length() > kMaxJSONBody) {
    keepAlive = co_await discardBody(s, buf, p, kMaxDiscard, idle) && keepAlive;
    co_return nlohmann::json::object();
  }
  http::request_parser<http::string_body> bp(std::move(p));
  bp.body_limit(kMaxJSONBody);
  while (!bp.is_done()) {
    if (auto ec = co_await readBodySome(s, buf, bp, idle)) {
      keepAlive = false;
      co_return nlohmann::json::object();
    }
  }
  auto parsed = parseObject(bp.get().body());
  if (parsed.err) co_return nlohmann::json::object();
  co_return std::move(parsed.value);
}

awaitable<bool> discardBody(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p, std::uint64_t limit,
                            Clock::duration idle) {
  http::request_parser<http::buffer_body> bp(std::move(p));
  bp.body_limit(boost::none);
  std::array<char, 16384> sink;
  std::uint64_t seen = 0;
  while (!bp.is_done()) {
    if (seen > limit) co_return false;
    bp.get().body().data = sink.data();
    bp.get().body().size = sink.size();
    auto ec = co_await readBodySome(s, buf, bp, idle);
    seen += sink.size() - bp.get().body().size;
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  co_return true;
}

awaitable<bool> sendReply(beast::tcp_stream& s, httpReply r, bool keepAlive) {
  r.keep_alive(keepAlive);
  r.prepare_payload();
  auto [ec, n] = co_await http::async_write(s, r, useAwait);
  (void)n;
  co_return keepAlive && !ec;
}

}  // namespace yarvo
