#include "overlay/stack/core.h"

#include <cstring>
#include <future>

namespace yarvo {

namespace {

// A packet from the tunnel, handed to lwIP in its own buffer.
struct inPacket {
  struct pbuf_custom pc;
  std::vector<std::uint8_t> data;
};

void freeInPacket(struct pbuf* p) { delete reinterpret_cast<inPacket*>(p); }

ip4_addr_t toLwip4(const asio::ip::address_v4& a) {
  ip4_addr_t r;
  auto b = a.to_bytes();
  std::memcpy(&r.addr, b.data(), 4);
  return r;
}

ip6_addr_t toLwip6(const asio::ip::address_v6& a) {
  ip6_addr_t r{};
  auto b = a.to_bytes();
  std::memcpy(r.addr, b.data(), 16);
  return r;
}

}  // namespace

namespace {

// lwIP's option parser reads an option's length byte before it checks that
// the byte is inside the header: every option must end inside it.
bool tcpHeaderWhole(std::span<const std::uint8_t> seg) {
  if (seg.size() < 20) return false;
  std::size_t doff = (seg[12] >> 4) * 4u;
  if (doff < 20 || doff > seg.size()) return false;
  for (std::size_t i = 20; i < doff;) {
    std::uint8_t kind = seg[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) return false;
    std::size_t len = seg[i + 1];
    if (len < 2 || i + len > doff) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool stackAdmits(std::span<const std::uint8_t> p) {
  constexpr unsigned kTCP = 6, kICMP = 1, kICMP6 = 58;
  if (p.empty() || p.size() > 0xffff) return false;
  unsigned version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return false;
    std::size_t hl = (p[0] & 15u) * 4u;
    std::size_t total = static_cast<std::size_t>(p[2] << 8 | p[3]);
    if (hl < 20 || hl > p.size() || total < hl || total > p.size()) return false;
    if (p[9] == kTCP) return tcpHeaderWhole(p.subspan(hl, total - hl));
    return p[9] == kICMP;
  }
  if (version == 6) {
    if (p.size() < 40) return false;
    std::size_t payload = static_cast<std::size_t>(p[4] << 8 | p[5]);
    if (40 + payload > p.size()) return false;
    if (p[6] == kTCP) return tcpHeaderWhole(p.subspan(40, payload));
    if (p[6] != kICMP6 || payload < 4) return false;
    unsigned type = p[40];
    return type < 133 || type > 137;  // router and neighbour discovery, redirects
  }
  return false;
}

std::string stackAddrText(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

Result<std::shared_ptr<stack>> stack::start(stackConfig c, packetOut out) {
  lwipCopy* copy = takeLwipCopy();
  if (!copy) return {nullptr, Error::of("every network stack of this program is in use")};
  auto s = std::make_shared<stackCore>(std::move(c), std::move(out), copy);
  if (auto err = s->begin()) return {nullptr, err};
  return {s, Error::none()};
}

stackCore::stackCore(stackConfig c, packetOut out, lwipCopy* copy)
    : L(copy->ops),
      cfg_(std::move(c)),
      out_(std::move(out)),
      copy_(copy),
      guard_(asio::make_work_guard(ioc_)),
      tick_(ioc_),
      addr4_(cfg_.addr4) {}

stackCore::~stackCore() { close(); }

Error stackCore::begin() {
  th_ = std::thread([this] { ioc_.run(); });
  std::promise<Error> done;
  auto f = done.get_future();
  asio::post(ioc_, [this, &done] {
    if (!copy_->initialised) {
      L->init();
      copy_->initialised = true;
    }
    ip4_addr_t a4 = toLwip4(cfg_.addr4);
    ip4_addr_t mask, gw;
    mask.addr = 0xffffffffu;
    gw.addr = 0;
    if (!L->netif_add(&nif_, &a4, &mask, &gw, this, &stackCore::nifInit, L->ip_input)) {
      done.set_value(Error::of("network stack: cannot add its interface"));
      return;
    }
    nifAdded_ = true;
    if (!cfg_.addr6.is_unspecified()) {
      ip6_addr_t a6 = toLwip6(cfg_.addr6);
      L->netif_ip6_addr_set(&nif_, 0, &a6);
      L->netif_ip6_addr_set_state(&nif_, 0, IP6_ADDR_PREFERRED);
    }
    L->netif_set_default(&nif_);
    L->netif_set_link_up(&nif_);
    L->netif_set_up(&nif_);
    armTick();
    done.set_value(Error::none());
  });
  Error err = f.get();
  if (err) close();
  return err;
}

err_t stackCore::nifInit(struct netif* n) {
  n->name[0] = 'y';
  n->name[1] = 'v';
  n->mtu = kStackMTU;
  n->flags = 0;  // point to point: no ARP, no broadcast
  n->output = &stackCore::nifOut4;
  n->output_ip6 = &stackCore::nifOut6;
  return ERR_OK;
}

err_t stackCore::nifOut4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  return static_cast<stackCore*>(n->state)->sendOut(p);
}

err_t stackCore::nifOut6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
  return static_cast<stackCore*>(n->state)->sendOut(p);
}

err_t stackCore::sendOut(struct pbuf* p) {
  if (!out_ || p->tot_len == 0) return ERR_OK;
  if (p->next == nullptr) {
    out_(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p->payload), p->len));
    return ERR_OK;
  }
  scratch_.resize(p->tot_len);
  L->pbuf_copy_partial(p, scratch_.data(), p->tot_len, 0);
  out_(std::span<const std::uint8_t>(scratch_.data(), scratch_.size()));
  return ERR_OK;
}

void stackCore::deliver(std::vector<std::uint8_t> packet) {
  bool postNow = false;
  {
    std::lock_guard lk(inMu_);
    if (in_.size() >= cfg_.inputQueue) {
      dropped_.fetch_add(1);
      return;
    }
    in_.push_back(std::move(packet));
    if (!drainPosted_) drainPosted_ = postNow = true;
  }
  if (postNow && !post([this] { drainInput(); })) {
    std::lock_guard lk(inMu_);
    in_.clear();
  }
}

void stackCore::drainInput() {
  std::vector<std::vector<std::uint8_t>> batch;
  {
    std::lock_guard lk(inMu_);
    batch.swap(in_);
    drainPosted_ = false;
  }
  for (auto& p : batch) feed(std::move(p));
}

void stackCore::feed(std::vector<std::uint8_t> pkt) {
  if (ending) return;
  if (!stackAdmits(pkt)) return;
  std::size_t n = pkt.size();
  auto* ip = new inPacket;
  ip->pc.custom_free_function = &freeInPacket;
  ip->data = std::move(pkt);
  struct pbuf* p = L->pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(n), PBUF_REF, &ip->pc, ip->data.data(),
                                          static_cast<u16_t>(n));
  if (!p) {
    delete ip;
    return;
  }
  if (L->ip_input(p, &nif_) != ERR_OK) L->pbuf_free(p);
}

void stackCore::armTick() {
  tick_.expires_after(cfg_.timing.tick);
  tick_.async_wait([this](error_code ec) {
    if (ec || ending) return;
    L->check_timeouts();
    armTick();
  });
}

bool stackCore::post(std::function<void()> f) {
  std::lock_guard lk(postMu_);
  if (dead_) return false;
  asio::post(ioc_, std::move(f));
  return true;
}

void stackCore::setAddresses(asio::ip::address_v4 addr4, asio::ip::address_v6 addr6) {
  {
    std::lock_guard lk(addrMu_);
    addr4_ = addr4;
  }
  post([this, addr4, addr6] {
    ip4_addr_t a4 = toLwip4(addr4);
    L->netif_set_ipaddr(&nif_, &a4);
    if (!addr6.is_unspecified()) {
      ip6_addr_t a6 = toLwip6(addr6);
      L->netif_ip6_addr_set(&nif_, 0, &a6);
      L->netif_ip6_addr_set_state(&nif_, 0, IP6_ADDR_PREFERRED);
    }
  });
}

Result<ListenerPtr> stackCore::listen(std::uint16_t port, ExecutorPicker place) {
  if (std::this_thread::get_id() == th_.get_id()) return {nullptr, Error::of("listen called on the stack thread")};
  auto l = newListenState(weak_from_this(), std::move(place));
  {
    std::lock_guard lk(addrMu_);
    l->addr = stackAddrText(addr4_, port);
  }
  std::promise<Error> done;
  auto f = done.get_future();
  if (!post([l, port, &done] {
        Error err;
        openListenerOnThread(l, port, &err);
        done.set_value(err);
      }))
    return {nullptr, Error::of("listen tcp :" + std::to_string(port) + ": use of closed network connection", errKind::closed)};
  if (auto err = f.get()) return {nullptr, err};
  return {newStackListener(l), Error::none()};
}

awaitable<Result<StreamPtr>> stackCore::dial(asio::ip::address addr, std::uint16_t port, Clock::time_point deadline,
                                             Signal* cancel) {
  auto ex = co_await asio::this_coro::executor;
  std::string target = stackAddrText(addr, port);
  auto c = std::make_shared<connState>();
  c->core = weak_from_this();
  c->L = L;
  c->remote = target;
  ip_addr_t ip{};
  if (addr.is_v4()) {
    ip_addr_copy_from_ip4(ip, toLwip4(addr.to_v4()));
  } else {
    ip_addr_copy_from_ip6_packed(ip, toLwip6(addr.to_v6()));
  }
  asio::steady_timer timer(ex, deadline);
  auto [err] = co_await asio::async_initiate<decltype(useAwait), void(Error)>(
      [this, c, ip, port, &timer, cancel, ex](auto handler) {
        {
          std::lock_guard lk(c->mu);
          c->dialing = true;
          c->dh = dialHandler::of(std::move(handler), ex);
        }
        if (!post([c, ip, port] { startConnect(c, ip, port); })) {
          failDial(c, Error::of("use of closed network connection", errKind::closed));
          return;
        }
        timer.async_wait([c](error_code ec) {
          if (!ec) failDial(c, Error::of(kTimeout, errKind::timeout));
        });
        if (cancel) {
          // Only a fire closes the signal; our own stop after the dial ends
          // the wait with another code, and the signal may be gone by then.
          cancel->asyncWait(asio::bind_cancellation_slot(c->dialStop.slot(), [c](error_code ec) {
            if (ec == asio::experimental::error::channel_closed)
              failDial(c, Error::of("operation was canceled", errKind::cancelled));
          }));
        }
      },
      useAwait);
  timer.cancel();
  if (cancel) c->dialStop.emit(asio::cancellation_type::all);
  if (err) co_return Result<StreamPtr>{nullptr, Error::of("dial tcp " + target + ": " + err.message(), err.kind())};
  co_return Result<StreamPtr>{newStackStream(c, ex), Error::none()};
}

void stackCore::settle() {
  // A drain posted before this one has run by the time this one runs.
  std::promise<void> done;
  auto f = done.get_future();
  if (!post([this, &done] {
        drainInput();
        done.set_value();
      }))
    return;
  f.wait();
}

void stackCore::shutdownOnThread() {
  ending = true;
  tick_.cancel();
  for (auto& l : std::vector<listenPtr>(listeners)) endListenerOnThread(l);
  listeners.clear();
  for (auto& c : std::vector<connPtr>(conns.begin(), conns.end())) endConnOnThread(c, Error::of("use of closed network connection", errKind::closed));
  conns.clear();
  // Whatever lwIP still holds (connections closing, in TIME-WAIT) goes too,
  // so the copy is clean for the next stack that takes it.
  L->reset();
  if (nifAdded_) L->netif_remove(&nif_);
  nifAdded_ = false;
  guard_.reset();
  ioc_.stop();
}

void stackCore::close() {
  {
    std::lock_guard lk(postMu_);
    if (dead_) return;
    dead_ = true;
    if (th_.joinable()) asio::post(ioc_, [this] { shutdownOnThread(); });
  }
  if (th_.joinable()) th_.join();
  {
    std::lock_guard lk(inMu_);
    in_.clear();
  }
  giveBackLwipCopy(copy_);
  copy_ = nullptr;
}

}  // namespace yarvo
