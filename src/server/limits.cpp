#include "server/limits.h"

#include <boost/asio/ip/address.hpp>

namespace yarvo::server {

limitHits& limitHits::global() {
  static limitHits h;
  return h;
}

void limitHits::fired(std::string_view name, std::uint64_t n) {
  std::lock_guard lk(mu_);
  auto it = n_.find(name);
  if (it == n_.end()) it = n_.emplace(std::string(name), 0).first;
  it->second += n;
}

std::uint64_t limitHits::count(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = n_.find(name);
  return it == n_.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> limitHits::snapshot() const {
  std::lock_guard lk(mu_);
  return {n_.begin(), n_.end()};
}


bool rateLimiter::allow(const std::string& call, const std::string& addr, int limit, std::int64_t nowMs) {
  std::lock_guard lk(mu_);
  if (nowMs - lastSweep_ >= window_) {
    // Forget windows that are over, so addresses seen once do not pile up.
    for (auto it = seen_.begin(); it != seen_.end();)
      it = nowMs - it->second.first >= window_ ? seen_.erase(it) : std::next(it);
    lastSweep_ = nowMs;
  }
  auto& [start, count] = seen_[{call, addr}];
  if (count == 0 || nowMs - start >= window_) {
    start = nowMs;
    count = 0;
  }
  if (count >= limit) return false;
  ++count;
  return true;
}

namespace {
std::vector<unsigned char> addrBytes(const std::string& s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(s, ec);
  if (ec) return {};
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}
}  // namespace

Result<cidr> parseCIDR(const std::string& s) {
  auto slash = s.find('/');
  cidr c;
  c.net = addrBytes(s.substr(0, slash));
  if (c.net.empty()) return {{}, Error::of("bad address in " + s)};
  int maxBits = static_cast<int>(c.net.size()) * 8;
  c.bits = maxBits;
  if (slash != std::string::npos) {
    std::string b = s.substr(slash + 1);
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(b) > maxBits)
      return {{}, Error::of("bad prefix length in " + s)};
    c.bits = std::stoi(b);
  }
  return {c, Error::none()};
}

bool cidr::contains(const std::string& addr) const {
  auto a = addrBytes(addr);
  if (a.size() != net.size()) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((net[byte] >> bit) & 1)) return false;
  }
  return true;
}

std::string clientAddress(const std::string& peer, const std::string& forwardedFor, const std::vector<cidr>& trusted) {
  auto isTrusted = [&](const std::string& a) {
    for (const auto& c : trusted)
      if (c.contains(a)) return true;
    return false;
  };
  if (!isTrusted(peer)) return peer;
  std::string client = peer;
  std::string rest = forwardedFor;
  // Only the entries our own fronts appended can be believed; everything to
  // the left of the first untrusted one may be made up by the client.
  while (!rest.empty()) {
    auto comma = rest.rfind(',');
    std::string item = comma == std::string::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string::npos ? std::string() : rest.substr(0, comma);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    item = item.substr(b, e - b + 1);
    if (addrBytes(item).empty()) break;
    client = item;
    if (!isTrusted(item)) break;
  }
  return client;
}

}  // namespace yarvo::server
