#include "server/stun_responder.h"

#include "log/log.h"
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

struct stunServer::impl {
  udp::socket sock;
  explicit impl(Executor ex) : sock(ex) {}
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
    auto [wec, wn] = co_await p->sock.async_send_to(asio::buffer(*a), from, useAwait);
    (void)wec;
    (void)wn;
  }
}

}  // namespace

Result<std::unique_ptr<stunServer>> stunServer::listen(Executor ex, const std::string& hostPort) {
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
  auto p = std::make_shared<impl>(ex);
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
