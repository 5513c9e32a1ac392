#include "overlay/wg_link.h"

#include <charconv>

namespace yarvo::overlay {

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
  error_code aec;
  auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return Endpoint(addr, static_cast<std::uint16_t>(p));
}

std::string formatEndpoint(const Endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

wgLink::wgLink(Executor ex, Endpoint listen, WgTimings timings)
    : ex_(std::move(ex)), listen_(listen), timings_(timings) {}

wgLink::~wgLink() { close(); }

Error wgLink::start(const SecretKey& key, const std::vector<nodePeerConfig>& peers,
                    std::function<void(std::vector<std::uint8_t>)> deliver) {
  std::lock_guard lk(mu_);
  if (dev_) return errString("wireguard: link already started");
  std::vector<WgPeerConfig> wanted;
  for (auto& p : peers) {
    WgPeerConfig pc;
    pc.publicKey = p.publicKey;
    for (auto& a : p.addrs) pc.allowedIps.push_back({a, a.is_v4() ? 32u : 128u});
    if (!p.endpoint.empty()) {
      pc.endpoint = parseEndpoint(p.endpoint);
      if (!pc.endpoint) return errString("wireguard: bad endpoint " + p.endpoint + " for " + p.hostName);
    }
    wanted.push_back(std::move(pc));
  }
  auto bind = newUdpBind(ex_, listen_);
  if (!bind.ok()) return bind.err;
  WgDeviceConfig cfg;
  cfg.privateKey = key;
  cfg.timings = timings_;
  auto dev = wgDevice::create(ex_, bind.value, std::move(cfg));
  if (!dev.ok()) {
    bind.value->close();
    return dev.err;
  }
  for (auto& pc : wanted)
    if (auto err = dev.value->addPeer(std::move(pc))) {
      bind.value->close();
      return err;
    }
  dev.value->onPacket(std::move(deliver));
  // Traffic starts on the device's own thread.
  asio::post(ex_, [d = dev.value] { d->start(); });
  bind_ = bind.value;
  dev_ = dev.value;
  return {};
}

void wgLink::send(std::span<const std::uint8_t> packet) {
  auto d = device();
  if (d) d->send(std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

std::vector<linkPeer> wgLink::peers() {
  std::vector<linkPeer> out;
  auto d = device();
  if (!d) return out;
  for (auto& s : d->status()) {
    linkPeer p;
    p.publicKey = s.publicKey;
    if (s.endpoint) p.direct = formatEndpoint(*s.endpoint);
    p.online = s.haveSession || s.endpoint.has_value();
    out.push_back(std::move(p));
  }
  return out;
}

void wgLink::close() {
  std::shared_ptr<wgDevice> d;
  {
    std::lock_guard lk(mu_);
    d = std::move(dev_);
    bind_.reset();
  }
  if (d) d->close();
}

Endpoint wgLink::localEndpoint() const {
  std::lock_guard lk(mu_);
  return bind_ ? bind_->localEndpoint() : Endpoint();
}

std::shared_ptr<wgDevice> wgLink::device() const {
  std::lock_guard lk(mu_);
  return dev_;
}

}  // namespace yarvo::overlay
