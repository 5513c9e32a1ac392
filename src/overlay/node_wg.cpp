#include "overlay/node_wg.h"

#include "overlay/wg_device.h"

namespace yarvo {

namespace {

std::string endpointText(const asio::ip::udp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// "ip:port" or "[v6]:port" of a UDP endpoint.
std::optional<asio::ip::udp::endpoint> parseEndpoint(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  return asio::ip::udp::endpoint(a, static_cast<unsigned short>(p));
}

class wgLink final : public nodeLink {
 public:
  explicit wgLink(wgLinkConfig c) : cfg_(std::move(c)) {}
  ~wgLink() override { close(); }

  Error start(const overlay::SecretKey& key, const std::vector<nodePeerConfig>& peers,
              std::function<void(std::vector<std::uint8_t>)> deliver) override {
    auto bind = overlay::newUdpBind(cfg_.ex, cfg_.listen);
    if (!bind.ok()) return bind.err;
    overlay::WgDeviceConfig dc;
    dc.privateKey = key;
    dc.timings = cfg_.timings;
    auto dev = overlay::wgDevice::create(cfg_.ex, bind.value, std::move(dc));
    if (!dev.ok()) {
      bind.value->close();
      return dev.err;
    }
    for (const auto& p : peers) {
      overlay::WgPeerConfig pc;
      pc.publicKey = p.publicKey;
      for (const auto& a : p.addrs) pc.allowedIps.push_back(overlay::IpPrefix{a, a.is_v4() ? 32u : 128u});
      if (!p.endpoint.empty()) {
        pc.endpoint = parseEndpoint(p.endpoint);
        if (!pc.endpoint) {
          dev.value->close();
          return Error::of("peer " + p.hostName + ": bad endpoint " + p.endpoint);
        }
      }
      if (auto err = dev.value->addPeer(std::move(pc))) {
        dev.value->close();
        return err;
      }
    }
    dev.value->onPacket(std::move(deliver));
    dev.value->start();
    std::lock_guard lk(mu_);
    dev_ = dev.value;
    return Error::none();
  }

  void send(std::span<const std::uint8_t> packet) override {
    std::shared_ptr<overlay::wgDevice> d;
    {
      std::lock_guard lk(mu_);
      d = dev_;
    }
    if (d) d->send(std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }

  std::vector<linkPeer> peers() override {
    std::shared_ptr<overlay::wgDevice> d;
    {
      std::lock_guard lk(mu_);
      d = dev_;
    }
    std::vector<linkPeer> out;
    if (!d) return out;
    for (const auto& s : d->status()) {
      linkPeer p;
      p.publicKey = s.publicKey;
      p.online = s.haveSession;
      if (s.endpoint) p.direct = endpointText(*s.endpoint);
      out.push_back(std::move(p));
    }
    return out;
  }

  void close() override {
    std::shared_ptr<overlay::wgDevice> d;
    {
      std::lock_guard lk(mu_);
      d = std::move(dev_);
    }
    if (d) d->close();
  }

 private:
  wgLinkConfig cfg_;
  std::mutex mu_;
  std::shared_ptr<overlay::wgDevice> dev_;
};

}  // namespace

std::shared_ptr<nodeLink> newWgLink(wgLinkConfig c) { return std::make_shared<wgLink>(std::move(c)); }

}  // namespace yarvo
