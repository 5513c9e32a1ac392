#include "server/stun_responder.h"

#include "log/log.h"

namespace yarvo::server {

using udp = asio::ip::udp;

namespace {

constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001, kXorMappedAddress = 0x0020;

std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t{be16(s, at)} << 16) | be16(s, at + 2);
}
void put16(std::string& o, std::uint16_t v) {
  o += static_cast<char>(v >> 8);
  o += static_cast<char>(v & 0xff);
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v >> 16));
  put16(o, static_cast<std::uint16_t>(v & 0xffff));
}

// An address attribute's value: family, port and address, XORed with the
// cookie and transaction ID when `mask` is given.
std::string addressValue(const udp::endpoint& ep, std::string_view mask) {
  std::string v;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  v += '\0';
  v += static_cast<char>(a.is_v4() ? 0x01 : 0x02);
  std::uint16_t port = ep.port();
  if (!mask.empty()) port ^= static_cast<std::uint16_t>(kCookie >> 16);
  put16(v, port);
  std::string bytes;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  for (std::size_t i = 0; i < bytes.size() && !mask.empty(); ++i) bytes[i] ^= mask[i];
  return v + bytes;
}

}  // namespace

std::optional<std::string> stunAnswer(std::string_view req, const udp::endpoint& from) {
  // Header: type (top two bits zero), length, cookie, 96-bit transaction ID.
  if (req.size() < 20 || req.size() > 548) return std::nullopt;
  if (be16(req, 0) != kBindingRequest) return std::nullopt;
  std::size_t len = be16(req, 2);
  if (len % 4 != 0 || 20 + len != req.size()) return std::nullopt;
  if (be32(req, 4) != kCookie) return std::nullopt;
  // The attributes must tile the body exactly (each padded to 4 bytes).
  for (std::size_t at = 20; at < req.size();) {
    if (req.size() - at < 4) return std::nullopt;
    std::size_t alen = be16(req, at + 2), padded = (alen + 3) & ~std::size_t{3};
    if (req.size() - at - 4 < padded) return std::nullopt;
    at += 4 + padded;
  }
  std::string_view txid = req.substr(8, 12);
  std::string mask(req.substr(4, 16));  // the cookie, then the transaction ID
  std::string xorValue = addressValue(from, mask), plain = addressValue(from, {});
  std::string body;
  put16(body, kXorMappedAddress);
  put16(body, static_cast<std::uint16_t>(xorValue.size()));
  body += xorValue;
  put16(body, kMappedAddress);
  put16(body, static_cast<std::uint16_t>(plain.size()));
  body += plain;
  std::string out;
  put16(out, kBindingSuccess);
  put16(out, static_cast<std::uint16_t>(body.size()));
  put32(out, kCookie);
  out += txid;
  return out + body;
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
