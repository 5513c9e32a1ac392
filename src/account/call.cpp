#include "account/call.h"

#include <cctype>

#include <fmt/format.h>

#include "app/app.h"
#include "http/client.h"

namespace yarvo {

namespace http = boost::beast::http;

namespace {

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

awaitable<acctReply> acctCall(std::string base, std::string method, std::string path, std::string token,
                              std::optional<nlohmann::json> body, std::vector<std::string> want,
                              Clock::duration timeout) {
  acctReply r;
  httpServer to;
  std::string target, why;
  if (!parseHTTPServer(base + path, to, target, why)) {
    r.err = Error::of(why);
    co_return r;
  }
  if (target.empty() || target[0] != '/') target = "/" + target;
  httpRequest req{method == "POST" ? http::verb::post : http::verb::get, target, 11};
  req.set(http::field::host, httpHostHeader(to));
  req.set(http::field::user_agent, std::string("Yarvo/") + kVersion);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  req.prepare_payload();
  req.keep_alive(false);

  auto x = co_await httpSend(std::move(to), std::move(req), Clock::now() + timeout, kMaxAnswerBody);
  if (!x.answered) {
    r.err = Error::of(kNoServer);
    co_return r;
  }
  r.status = x.res.result_int();
  auto parsed = x.whole ? nlohmann::json::parse(x.res.body(), nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (r.status == 200) {
    if (parsed.is_object()) r.body = parsed;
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
  r.err = Error::of(text.empty() ? fmt::format("Yarvo server answered {}", r.status) : text);
  co_return r;
}

}  // namespace yarvo
