#include "server/stun_responder.h"

#include "log/log.h"
#include "server/limits.h"
#include "stun/stun.h"

namespace yarvo::server {

using udp = asio::ip::udp;

std::optional<std::string> stunAnswer(std::string_view req, const udp::endpoint& from) {
  // Bounded both ways: a whole header, and never more than a small datagram.
  if (req.size() < stun::kHeaderLen || req.size() > 548) return std::nullopt;
  auto m = stun::decode(stun::Bytes(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
  // Only a request, and nothing after its attributes.
  if (!m || m->type != stun::kBindingRequest || m->length != req.size()) return std::nullopt;
  auto a = stun::bindingSuccess(m->txid, from);
  return std::string(a.begin(), a.end());
}

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// IPv4 /24 with the top bit set, IPv6 /48 below it: the two never meet.
std::uint64_t blockKey(const asio::ip::address& from) {
  auto a = unmapped(from);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::uint64_t{1} << 63 | std::uint64_t{b[0]} << 16 | std::uint64_t{b[1]} << 8 | b[2];
  }
  auto b = a.to_v6().to_bytes();
  std::uint64_t k = 0;
  for (int i = 0; i < 6; ++i) k = k << 8 | b[i];
  return k;
}

}  // namespace

std::string stunBlock(const asio::ip::address& from) {
  auto a = unmapped(from);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    b[3] = 0;
    return asio::ip::address_v4(b).to_string() + "/24";
  }
  auto b = a.to_v6().to_bytes();
  for (int i = 6; i < 16; ++i) b[i] = 0;
  return asio::ip::address_v6(b).to_string() + "/48";
}

bool stunLimiter::allow(const asio::ip::address& from, std::chrono::steady_clock::time_point now) {
  if (now - start_ >= std::chrono::seconds(1)) {
    seen_.clear();
    start_ = now;
  }
  auto key = blockKey(from);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (seen_.size() >= blocks_) {
      limitHits::global().fired("stun");
      return false;
    }
    it = seen_.emplace(key, 0).first;
  }
  if (it->second >= perSecond_) {
    // Once per block and second in the log, and the log sums those up.
    if (it->second++ == perSecond_)
      logrf("stun", "stun: more than {} requests a second from {}; the rest go unanswered", perSecond_,
            stunBlock(from));
    limitHits::global().fired("stun");
    return false;
  }
  ++it->second;
  return true;
}

struct stunServer::impl {
  udp::socket sock;
  stunLimits lim;
  stunLimiter limiter;
  impl(Executor ex, stunLimits l) : sock(ex), lim(std::move(l)), limiter(lim.perSecond, lim.blocks) {}
};

namespace {

awaitable<void> serveSTUN(std::shared_ptr<stunServer::impl> p) {
  std::string buf(1500, '\0');
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await p->sock.async_receive_from(asio::buffer(buf), from, useAwait);
    if (ec == asio::error::operation_aborted || !p->sock.is_open()) co_return;
    if (ec) continue;  // an ICMP error of an earlier answer, for instance
    auto a = stunAnswer(std::string_view(buf).substr(0, n), from);
    if (!a) continue;
    auto now = p->lim.now ? p->lim.now() : std::chrono::steady_clock::now();
    if (!p->limiter.allow(from.address(), now)) continue;
    auto [wec, wn] = co_await p->sock.async_send_to(asio::buffer(*a), from, useAwait);
    (void)wec;
    (void)wn;
  }
}

}  // namespace

Result<std::unique_ptr<stunServer>> stunServer::listen(Executor ex, const std::string& hostPort, stunLimits lim) {
  using R = Result<std::unique_ptr<stunServer>>;
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return R{nullptr, Error::of("stun " + hostPort + ": missing port")};
  std::string host = hostPort.substr(0, colon), portText = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(portText) > 65535)
    return R{nullptr, Error::of("stun " + hostPort + ": invalid port")};
  error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return R{nullptr, Error::of("stun " + hostPort + ": " + ec.message())};
  auto p = std::make_shared<impl>(ex, std::move(lim));
  udp::endpoint ep(ip, static_cast<unsigned short>(std::stoul(portText)));
  p->sock.open(ep.protocol(), ec);
  if (!ec) p->sock.bind(ep, ec);
  if (ec) return R{nullptr, Error::of("stun " + hostPort + ": " + ec.message())};
  spawnDetached(ex, serveSTUN(p));
  return R{std::unique_ptr<stunServer>(new stunServer(std::move(p))), Error::none()};
}

stunServer::~stunServer() { stop(); }

unsigned short stunServer::port() const {
  error_code ec;
  return p_->sock.local_endpoint(ec).port();
}

void stunServer::stop() {
  asio::post(p_->sock.get_executor(), [p = p_] {
    error_code ec;
    p->sock.close(ec);
  });
}

}  // namespace yarvo::server
