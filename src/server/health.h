#pragma once
// PREFIX/health: a bare {"ok":true} for load balancers and anyone else; for
// the operator (a request from loopback or through a trusted front) also
// the open connections and how often each limit fired since start. The log
// gets the same counts once a minute, when any fired.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/front.h"
#include "server/limits.h"

namespace yarvo::server {

struct healthSource {
  std::vector<cidr> trusted;
  std::function<nlohmann::json()> counts;  // merged into the operator's answer
};

httpReply healthAnswer(const healthSource& h, const httpRequest& req, const std::string& peer);

// "limits in the last minute: front-conns-closed 3, relay-head-time 12", or
// "" when no count moved.
std::string limitsSummary(const std::map<std::string, std::uint64_t>& before,
                          const std::map<std::string, std::uint64_t>& now);

// Writes limitsSummary to the log every `every` until stop fires.
awaitable<void> limitsLog(std::shared_ptr<Signal> stop, std::chrono::milliseconds every = std::chrono::minutes(1));

}  // namespace yarvo::server
