#include "server/request.h"

#include <nlohmann/json.hpp>

#include "server/util.h"

namespace yarvo::server {

query parseQuery(std::string_view target) {
  query q;
  auto at = target.find('?');
  if (at == std::string_view::npos) return q;
  std::string_view rest = target.substr(at + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string k = urlDecode(pair.substr(0, eq), true);
    // The first value of a key wins; a second one cannot override a checked one.
    q.kv.emplace(k, eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1), true));
  }
  return q;
}

std::string cookieOf(const httpRequest& req, const std::string& name) {
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto semi = v.find(';');
      std::string_view pair = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

std::string bearer(const httpRequest& req) {
  auto h = req[http::field::authorization];
  if (h.size() > 7 && (h.substr(0, 7) == "Bearer " || h.substr(0, 7) == "bearer ")) return std::string(h.substr(7));
  return {};
}

finishBody readFinish(std::string_view body) {
  finishBody f;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return f;
  if (auto it = j.find("code"); it != j.end() && it->is_string()) f.code = it->get<std::string>();
  if (auto it = j.find("verifier"); it != j.end() && it->is_string()) f.verifier = it->get<std::string>();
  return f;
}

}  // namespace yarvo::server
