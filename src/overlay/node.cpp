#include "overlay/node.h"

#include <algorithm>

#include "overlay/key/node_key.h"

namespace yarvo {

namespace {

constexpr const char* kClosedUse = "use of closed network connection";

// "ip:port" or "[v6]:port".
bool splitAddrPort(const std::string& s, asio::ip::address& addr, std::uint16_t& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) return false;
  std::string host = s.substr(0, colon), p = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned long v = std::stoul(p);
  if (v == 0 || v > 65535) return false;
  error_code ec;
  addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

awaitable<Error> nodeLink::up(Clock::time_point) { co_return Error::none(); }

awaitable<Error> nodeLink::lookup(std::string, Clock::time_point) { co_return Error::none(); }

awaitable<Error> nodeLink::deregister(Clock::time_point) { co_return Error::none(); }

node::node(nodeConfig c, std::shared_ptr<nodeLink> link) : cfg_(std::move(c)), link_(std::move(link)) {}

node::~node() { Close(); }

Error node::Start() {
  std::lock_guard lk(mu_);
  if (closed_) return Error::of("the node is closed", errKind::closed);
  if (stack_) return Error::none();
  auto key = loadOrMakeNodeKey(cfg_.stateDir);
  if (!key.ok()) return key.err;
  overlay::PrivateKey pk;
  if (!overlay::PrivateKey::fromBytes(key.value, pk)) return Error::of("the node key is not a usable X25519 key");
  stackConfig sc;
  sc.addr4 = cfg_.addr4;
  sc.addr6 = cfg_.addr6;
  sc.timing = cfg_.stack;
  std::weak_ptr<nodeLink> wl = link_;
  auto st = stack::start(sc, [wl](std::span<const std::uint8_t> p) {
    if (auto l = wl.lock()) l->send(p);
  });
  if (!st.ok()) return st.err;
  std::weak_ptr<stack> ws = st.value;
  link_->onAddresses([ws](asio::ip::address_v4 a4, asio::ip::address_v6 a6) {
    if (auto s = ws.lock()) s->setAddresses(a4, a6);
  });
  Error err = link_->start(key.value, cfg_.peers, [ws](std::vector<std::uint8_t> p) {
    if (auto s = ws.lock()) s->deliver(std::move(p));
  });
  if (err) {
    st.value->close();
    return err;
  }
  stack_ = st.value;
  public_ = pk.publicKey();
  return Error::none();
}

awaitable<Error> node::Up(Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return Error::of("the node did not come up in time", errKind::timeout);
  // The first start reads (or makes) the key on disk: off the I/O thread.
  // With static peers a started node is a running one; a coordinated link
  // is running once it is registered.
  if (auto err = co_await offload([this] { return Start(); })) co_return err;
  co_return co_await link_->up(deadline);
}

awaitable<Result<nodeStatus>> node::Status(Clock::time_point deadline) {
  Result<nodeStatus> r;
  if (Clock::now() >= deadline) {
    r.err = Error::of("status: " + std::string(kTimeout), errKind::timeout);
    co_return r;
  }
  bool running;
  {
    std::lock_guard lk(mu_);
    r.value.backendState = closed_ ? "Stopped" : stack_ ? "Running" : "NoState";
    running = stack_ && !closed_;
  }
  std::vector<linkPeer> seen;
  if (running) seen = link_->peers();
  if (link_->coordinated()) {
    if (running) r.value.backendState = link_->backendState();
    for (auto& l : seen) {
      nodePeerStatus s{l.hostName, {}, l.online, l.direct, l.relay};
      // IPv4 first, as the network layer dials the first address.
      for (const auto& a : l.addrs)
        if (a.is_v4()) s.addrs.push_back(a.to_string());
      for (const auto& a : l.addrs)
        if (!a.is_v4()) s.addrs.push_back(a.to_string());
      r.value.peers.push_back(std::move(s));
    }
    co_return r;
  }
  for (const auto& p : cfg_.peers) {
    nodePeerStatus s;
    s.hostName = p.hostName;
    for (const auto& a : p.addrs) s.addrs.push_back(a.to_string());
    for (const auto& l : seen) {
      if (l.publicKey != p.publicKey) continue;
      s.online = l.online;
      s.direct = l.direct;
      s.relay = l.relay;
    }
    r.value.peers.push_back(std::move(s));
  }
  co_return r;
}

Result<stackPtr> node::running() {
  if (auto err = Start()) return {nullptr, err};
  std::lock_guard lk(mu_);
  if (closed_ || !stack_) return {nullptr, Error::of(kClosedUse, errKind::closed)};
  return {stack_, Error::none()};
}

Result<ListenerPtr> node::Listen(std::uint16_t port) {
  auto st = running();
  if (!st.ok()) return {nullptr, st.err};
  return st.value->listen(port);
}

awaitable<Result<StreamPtr>> node::Dial(std::string addrPort, Clock::time_point deadline, Signal* cancel) {
  asio::ip::address addr;
  std::uint16_t port = 0;
  if (!splitAddrPort(addrPort, addr, port))
    co_return Result<StreamPtr>{nullptr, Error::of("dial tcp " + addrPort + ": not an address and port")};
  bool known = false;
  for (const auto& p : cfg_.peers)
    known = known || std::find(p.addrs.begin(), p.addrs.end(), addr) != p.addrs.end();
  if (link_->coordinated())
    for (const auto& p : link_->peers())
      known = known || std::find(p.addrs.begin(), p.addrs.end(), addr) != p.addrs.end();
  // Nothing would ever answer: say so now rather than at the deadline.
  if (!known)
    co_return Result<StreamPtr>{nullptr, Error::of("dial tcp " + addrPort + ": no peer has that address")};
  auto st = running();
  if (!st.ok()) co_return Result<StreamPtr>{nullptr, st.err};
  co_return co_await st.value->dial(addr, port, deadline, cancel);
}

void node::Close() {
  stackPtr st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    st = std::move(stack_);
  }
  // The link first: once an accept has failed, the peers see us gone too.
  link_->close();
  if (st) st->close();
}

awaitable<Error> node::Lookup(std::string hostName) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Error::of(kClosedUse, errKind::closed);
  }
  co_return co_await link_->lookup(std::move(hostName), Clock::now() + std::chrono::seconds(10));
}

awaitable<Error> node::Deregister() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Error::of(kClosedUse, errKind::closed);
  }
  co_return co_await link_->deregister(Clock::now() + std::chrono::seconds(10));
}

overlay::Key32 node::publicKey() {
  std::lock_guard lk(mu_);
  return public_;
}

}  // namespace yarvo
