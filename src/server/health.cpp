#include "server/health.h"

#include "log/log.h"

namespace yarvo::server {

namespace {

bool operatorAsks(const healthSource& h, const std::string& peer) {
  static const cidr loop4 = parseCIDR("127.0.0.0/8").value, loop6 = parseCIDR("::1/128").value;
  if (loop4.contains(peer) || loop6.contains(peer)) return true;
  for (const auto& c : h.trusted)
    if (c.contains(peer)) return true;
  return false;
}

}  // namespace

httpReply healthAnswer(const healthSource& h, const httpRequest& req, const std::string& peer) {
  nlohmann::json j = {{"ok", true}};
  if (operatorAsks(h, peer)) {
    if (h.counts) j.update(h.counts());
    j["limits"] = limitHits::global().snapshot();
  }
  return jsonAnswer(http::status::ok, j.dump(), req);
}

std::string limitsSummary(const std::map<std::string, std::uint64_t>& before,
                          const std::map<std::string, std::uint64_t>& now) {
  std::string out;
  for (const auto& [name, n] : now) {
    auto it = before.find(name);
    std::uint64_t was = it == before.end() ? 0 : it->second;
    if (n <= was) continue;
    out += (out.empty() ? "limits in the last minute: " : ", ") + name + " " + std::to_string(n - was);
  }
  return out;
}

awaitable<void> limitsLog(std::shared_ptr<Signal> stop, std::chrono::milliseconds every) {
  auto last = limitHits::global().snapshot();
  for (;;) {
    if (co_await sleepOr(every, *stop)) co_return;
    auto now = limitHits::global().snapshot();
    if (auto line = limitsSummary(last, now); !line.empty()) logf("{}", line);
    last = std::move(now);
  }
}

}  // namespace yarvo::server
