#include <algorithm>
#include <cstring>

#include "overlay/stack/core.h"

namespace yarvo {

namespace {

constexpr const char* kClosedUse = "use of closed network connection";
// Bytes read before the window is given back to lwIP in one go; lwIP itself
// only announces a grown window once it has grown by a few segments.
constexpr std::size_t kWindowBatch = 16 * 1024;

// A type-erased handler looks copyable to templates (its converting
// constructor takes one by reference and wraps it, again and again), so the
// lambda that carries it must be plainly move-only.
template <class H>
struct moveOnly {
  H h;
  explicit moveOnly(H&& x) : h(std::move(x)) {}
  moveOnly(moveOnly&&) = default;
  moveOnly(const moveOnly&) = delete;
};

template <class Sig, class... A>
void complete(pendingOp<Sig> p, A... a) {
  asio::post(p.ex, [m = moveOnly(std::move(*p.h)), ... a = std::move(a)]() mutable { std::move(m.h)(std::move(a)...); });
}

Error faultOf(err_t e) {
  switch (e) {
    case ERR_RST: return Error::of("connection reset by peer");
    case ERR_CLSD: return Error::of("connection closed by peer");
    case ERR_ABRT: return Error::of("connection timed out", errKind::timeout);
    default: return Error::of("connection failed");
  }
}

Error dialFaultOf(err_t e) {
  switch (e) {
    case ERR_RST: return Error::of("connect: connection refused", errKind::refused);
    case ERR_ABRT: return Error::of("connect: connection timed out", errKind::timeout);
    case ERR_RTE: return Error::of("connect: no route to host");
    case ERR_MEM: return Error::of("connect: out of memory");
    case ERR_USE: return Error::of("connect: address already in use");
    default: return Error::of("connect: connection failed");
  }
}

std::string remoteText(const ip_addr_t& a, std::uint16_t port) {
  if (IP_IS_V6(&a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return stackAddrText(asio::ip::address_v6(b), port);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return stackAddrText(asio::ip::address_v4(b), port);
}

void detach(connState* c) {
  c->L->tcp_arg(c->pcb, nullptr);
  c->L->tcp_recv(c->pcb, nullptr);
  c->L->tcp_sent(c->pcb, nullptr);
  c->L->tcp_err(c->pcb, nullptr);
}

void forget(const connPtr& c) {
  if (auto core = c->core.lock()) core->conns.erase(c);
}

// Stack thread: hands the bytes the reader has taken back to the window.
void giveWindow(const connPtr& c) {
  std::size_t n;
  {
    std::lock_guard lk(c->mu);
    n = c->consumed;
    c->consumed = 0;
    c->windowPosted = false;
  }
  if (!c->pcb) return;
  while (n > 0) {
    auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
    c->L->tcp_recved(c->pcb, k);
    n -= k;
  }
}

// Fails whatever is pending with e and remembers e as the connection's end.
void failAll(connState* c, Error e) {
  ioHandler r, w;
  {
    std::lock_guard lk(c->mu);
    if (!c->fault) c->fault = e;
    if (c->reading) {
      c->reading = false;
      r = std::move(c->rh);
    }
    if (c->writing) {
      c->writing = false;
      w = std::move(c->wh);
    }
  }
  if (r) complete(std::move(r), e, std::size_t{0});
  if (w) complete(std::move(w), e, std::size_t{0});
}

void pumpWrite(connState* c) {
  if (!c->pcb) return;
  ioHandler done;
  std::size_t total = 0;
  bool wrote = false;
  Error fault;
  {
    std::lock_guard lk(c->mu);
    if (!c->writing) return;
    while (c->wi < c->wbufs.size()) {
      auto& b = c->wbufs[c->wi];
      if (b.size() == 0) {
        ++c->wi;
        continue;
      }
      std::size_t room = tcp_sndbuf(c->pcb);
      if (room == 0) break;
      auto n = static_cast<u16_t>(std::min({b.size(), room, std::size_t{0xffff}}));
      bool more = n < b.size() || c->wi + 1 < c->wbufs.size();
      err_t e = c->L->tcp_write(c->pcb, b.data(), n, TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
      if (e == ERR_MEM) break;  // the send queue is full: the sent callback comes back here
      if (e != ERR_OK) {
        fault = Error::of("write: connection closed");
        break;
      }
      b += n;
      c->written += n;
      wrote = true;
    }
    if (!fault && c->wi >= c->wbufs.size()) {
      c->writing = false;
      total = c->written;
      done = std::move(c->wh);
    }
  }
  if (done) complete(std::move(done), Error::none(), total);
  if (wrote) c->L->tcp_output(c->pcb);
  if (fault) failAll(c, fault);
}

err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* c = static_cast<connState*>(arg);
  if (!c) return ERR_VAL;  // never: a connection let go has no receive callback
  const ylOps* L = c->L;
  ioHandler h;
  if (!p) {
    {
      std::lock_guard lk(c->mu);
      c->rxEof = true;
      if (c->reading) {
        c->reading = false;
        h = std::move(c->rh);
      }
    }
    if (h) complete(std::move(h), Error::of(kEOF, errKind::eof), std::size_t{0});
    return ERR_OK;
  }
  std::size_t direct = 0;
  {
    std::lock_guard lk(c->mu);
    // A pending read means nothing is buffered: the bytes go straight into
    // the reader's buffer and only the rest is kept.
    if (c->reading) {
      direct = L->pbuf_copy_partial(p, c->rbuf.data(),
                                    static_cast<u16_t>(std::min<std::size_t>(p->tot_len, c->rbuf.size())), 0);
      c->reading = false;
      h = std::move(c->rh);
    }
    if (direct < p->tot_len) c->rx.append(p, direct, L);
  }
  if (h) complete(std::move(h), Error::none(), direct);
  if (direct > 0) L->tcp_recved(pcb, static_cast<u16_t>(direct));
  L->pbuf_free(p);
  return ERR_OK;
}

err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
  if (auto* c = static_cast<connState*>(arg)) pumpWrite(c);
  return ERR_OK;
}

void onErr(void* arg, err_t err) {
  auto* c = static_cast<connState*>(arg);
  if (!c) return;
  c->pcb = nullptr;  // lwIP has freed it
  bool dialing;
  {
    std::lock_guard lk(c->mu);
    dialing = c->dialing;
  }
  // The stack's set may hold the last owner of c: keep it alive to the end.
  connPtr keep = c->shared_from_this();
  if (dialing) failDial(keep, dialFaultOf(err));
  failAll(c, faultOf(err));
  forget(keep);
}

err_t onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* c = static_cast<connState*>(arg);
  if (!c) return ERR_VAL;
  dialHandler h;
  {
    std::lock_guard lk(c->mu);
    if (!c->dialing) return ERR_OK;  // given up already; its abort is on the way
    c->dialing = false;
    h = std::move(c->dh);
  }
  complete(std::move(h), Error::none());
  return ERR_OK;
}

// Stack thread: the user closed the stream. Queued bytes still go out; bytes
// that arrived and were never read make lwIP reset the connection instead,
// as any TCP stack does.
void closeOnThread(const connPtr& c) {
  if (!c->pcb) return;
  {
    std::size_t n;
    {
      std::lock_guard lk(c->mu);
      n = c->consumed;
      c->consumed = 0;
    }
    while (n > 0) {
      auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
      c->L->tcp_recved(c->pcb, k);
      n -= k;
    }
  }
  detach(c.get());
  if (c->L->tcp_close(c->pcb) != ERR_OK) c->L->tcp_abort(c->pcb);
  c->pcb = nullptr;
  forget(c);
}

void abortOnThread(const connPtr& c) {
  if (c->pcb) {
    detach(c.get());
    c->L->tcp_abort(c->pcb);
    c->pcb = nullptr;
  }
  forget(c);
}

err_t onAccept(void* arg, struct tcp_pcb* npcb, err_t err) {
  auto* l = static_cast<listenState*>(arg);
  if (!l || err != ERR_OK || !npcb) return ERR_VAL;
  auto c = std::make_shared<connState>();
  c->core = l->core;
  c->L = l->L;
  c->remote = remoteText(npcb->remote_ip, npcb->remote_port);
  attachConn(c, npcb);
  if (!l->q.trySend(c)) {
    // Nobody is taking connections this fast: refuse rather than queue.
    detach(c.get());
    c->pcb = nullptr;
    forget(c);
    l->L->tcp_abort(npcb);
    return ERR_ABRT;
  }
  return ERR_OK;
}

class stackStream final : public Stream, public std::enable_shared_from_this<stackStream> {
 public:
  stackStream(connPtr c, Executor ex) : c_(std::move(c)), ex_(ex), rt_(ex), wt_(ex) {}
  ~stackStream() override { close(); }

  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto self = shared_from_this();
    bool armed = false;
    if (auto e = arm(readDeadline_, rt_, true, armed)) co_return Result<std::size_t>{0, e};
    auto [err, n] = co_await asio::async_initiate<decltype(useAwait), void(Error, std::size_t)>(
        [this, buf](auto h) { startRead(buf, ioHandler::of(std::move(h), ex_)); }, useAwait);
    if (armed) rt_.cancel();
    co_return Result<std::size_t>{n, err};
  }

  awaitable<Error> writeAll(asio::const_buffer buf) override {
    co_return co_await writeAllv(std::span<const asio::const_buffer>(&buf, 1));
  }

  awaitable<Error> writeAllv(std::span<const asio::const_buffer> bufs) override {
    auto self = shared_from_this();
    bool armed = false;
    if (auto e = arm(writeDeadline_, wt_, false, armed)) co_return e;
    std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
    auto [err, n] = co_await asio::async_initiate<decltype(useAwait), void(Error, std::size_t)>(
        [this, &v](auto h) { startWrite(std::move(v), ioHandler::of(std::move(h), ex_)); }, useAwait);
    (void)n;
    if (armed) wt_.cancel();
    co_return err;
  }

  void close() override {
    ioHandler r, w;
    Error e;
    {
      std::lock_guard lk(c_->mu);
      if (c_->closed) return;
      c_->closed = true;
      e = c_->timedOut ? Error::of(kTimeout, errKind::timeout) : Error::of(kClosedUse, errKind::closed);
      if (c_->reading) {
        c_->reading = false;
        r = std::move(c_->rh);
      }
      if (c_->writing) {
        c_->writing = false;
        w = std::move(c_->wh);
      }
    }
    if (r) complete(std::move(r), e, std::size_t{0});
    if (w) complete(std::move(w), e, std::size_t{0});
    if (auto core = c_->core.lock()) core->post([c = c_] { closeOnThread(c); });
  }

  void setReadDeadline(Clock::time_point t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_.store(t.time_since_epoch().count()); }
  std::string remoteAddr() const override { return c_->remote; }
  Executor executor() override { return ex_; }

 private:
  // Starts the deadline's timer; an error when it has passed already.
  Error arm(std::atomic<Clock::rep>& deadline, asio::steady_timer& t, bool reading, bool& armed) {
    Clock::rep dl = deadline.load();
    if (dl == 0) return Error::none();
    auto at = Clock::time_point(Clock::duration(dl));
    if (Clock::now() >= at) {
      {
        std::lock_guard lk(c_->mu);
        if (!c_->closed) c_->timedOut = true;
      }
      close();
      return Error::of(kTimeout, errKind::timeout);
    }
    t.expires_at(at);
    std::weak_ptr<stackStream> w = weak_from_this();
    t.async_wait([w, reading](error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->expire(reading);
    });
    armed = true;
    return Error::none();
  }

  void expire(bool reading) {
    ioHandler h;
    {
      std::lock_guard lk(c_->mu);
      bool& pending = reading ? c_->reading : c_->writing;
      if (!pending) return;
      pending = false;
      h = std::move(reading ? c_->rh : c_->wh);
      if (!c_->closed) c_->timedOut = true;
    }
    complete(std::move(h), Error::of(kTimeout, errKind::timeout), std::size_t{0});
    close();
  }

  Error endedLocked() const {
    if (c_->closed)
      return c_->timedOut ? Error::of(kTimeout, errKind::timeout) : Error::of(kClosedUse, errKind::closed);
    return Error::none();
  }

  void startRead(asio::mutable_buffer buf, ioHandler h) {
    std::unique_lock lk(c_->mu);
    Error e = endedLocked();
    if (!e && !c_->rx.empty()) {
      std::size_t n = c_->rx.take(buf);
      c_->consumed += n;
      bool give = !c_->windowPosted && (c_->consumed >= kWindowBatch || c_->rx.empty());
      if (give) c_->windowPosted = true;
      lk.unlock();
      complete(std::move(h), Error::none(), n);
      if (give)
        if (auto core = c_->core.lock()) core->post([c = c_] { giveWindow(c); });
      return;
    }
    if (!e && c_->rxEof) e = Error::of(kEOF, errKind::eof);
    if (!e && c_->fault) e = c_->fault;
    if (!e && buf.size() == 0) {
      lk.unlock();
      complete(std::move(h), Error::none(), std::size_t{0});
      return;
    }
    if (e) {
      lk.unlock();
      complete(std::move(h), e, std::size_t{0});
      return;
    }
    c_->reading = true;
    c_->rbuf = buf;
    c_->rh = std::move(h);
  }

  void startWrite(std::vector<asio::const_buffer> bufs, ioHandler h) {
    {
      std::unique_lock lk(c_->mu);
      Error e = endedLocked();
      if (!e && c_->fault) e = c_->fault;
      if (e) {
        lk.unlock();
        complete(std::move(h), e, std::size_t{0});
        return;
      }
      c_->writing = true;
      c_->wbufs = std::move(bufs);
      c_->wi = 0;
      c_->written = 0;
      c_->wh = std::move(h);
    }
    auto core = c_->core.lock();
    if (!core || !core->post([c = c_] { pumpWrite(c.get()); }))
      failAll(c_.get(), Error::of(kClosedUse, errKind::closed));
  }

  connPtr c_;
  Executor ex_;
  asio::steady_timer rt_, wt_;  // each used only by its own direction's task
  std::atomic<Clock::rep> readDeadline_{0}, writeDeadline_{0};
};

class stackListener final : public Listener {
 public:
  explicit stackListener(listenPtr l) : l_(std::move(l)) {}
  ~stackListener() override { close(); }

  awaitable<Result<StreamPtr>> accept() override {
    auto l = l_;
    if (l->closed.load()) co_return Result<StreamPtr>{nullptr, Error::of(kClosedUse, errKind::closed)};
    auto c = co_await l->q.receive();
    if (!c) co_return Result<StreamPtr>{nullptr, Error::of(kClosedUse, errKind::closed)};
    Executor ex = l->place ? l->place() : co_await asio::this_coro::executor;
    co_return Result<StreamPtr>{newStackStream(std::move(*c), ex), Error::none()};
  }

  void close() override {
    if (l_->closed.exchange(true)) return;
    auto core = l_->core.lock();
    if (!core || !core->post([l = l_] { endListenerOnThread(l); })) l_->q.close();
  }

  std::string addr() const override { return l_->addr; }

 private:
  listenPtr l_;
};

}  // namespace

void byteQueue::append(const struct pbuf* p, std::size_t skip, const ylOps* L) {
  std::size_t n = p->tot_len - skip;
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  std::size_t at = buf_.size();
  buf_.resize(at + n);
  L->pbuf_copy_partial(p, buf_.data() + at, static_cast<u16_t>(n), static_cast<u16_t>(skip));
}

std::size_t byteQueue::take(asio::mutable_buffer dst) {
  std::size_t n = std::min(size(), dst.size());
  std::memcpy(dst.data(), buf_.data() + head_, n);
  head_ += n;
  if (head_ == buf_.size()) clear();
  return n;
}

void attachConn(const connPtr& c, struct tcp_pcb* pcb) {
  c->pcb = pcb;
  c->L->tcp_arg(pcb, c.get());
  c->L->tcp_recv(pcb, onRecv);
  c->L->tcp_sent(pcb, onSent);
  c->L->tcp_err(pcb, onErr);
  // conn batches its own frames; Nagle would only hold the last one back.
  tcp_nagle_disable(pcb);
  if (auto core = c->core.lock()) core->conns.insert(c);
}

void startConnect(const connPtr& c, ip_addr_t addr, std::uint16_t port) {
  {
    std::lock_guard lk(c->mu);
    if (!c->dialing) return;
  }
  struct tcp_pcb* pcb = c->L->tcp_new_ip_type(IP_GET_TYPE(&addr));
  if (!pcb) {
    failDial(c, Error::of("connect: out of memory"));
    return;
  }
  attachConn(c, pcb);
  err_t e = c->L->tcp_connect(pcb, &addr, port, onConnected);
  if (e != ERR_OK) {
    detach(c.get());
    c->L->tcp_close(pcb);
    c->pcb = nullptr;
    forget(c);
    failDial(c, dialFaultOf(e));
  }
}

void failDial(const connPtr& c, Error e) {
  dialHandler h;
  {
    std::lock_guard lk(c->mu);
    if (!c->dialing) return;
    c->dialing = false;
    h = std::move(c->dh);
    c->closed = true;
  }
  complete(std::move(h), std::move(e));
  if (auto core = c->core.lock()) core->post([c] { abortOnThread(c); });
}

void endConnOnThread(const connPtr& c, Error why) {
  if (c->pcb) {
    detach(c.get());
    c->L->tcp_abort(c->pcb);
    c->pcb = nullptr;
  }
  failDial(c, why);
  failAll(c.get(), why);
}

StreamPtr newStackStream(connPtr c, Executor ex) { return std::make_shared<stackStream>(std::move(c), ex); }

ListenerPtr newStackListener(listenPtr l) { return std::make_shared<stackListener>(std::move(l)); }

listenPtr newListenState(std::weak_ptr<stackCore> core, ExecutorPicker place) {
  auto c = core.lock();
  auto l = std::make_shared<listenState>(c->stackExecutor());
  l->core = core;
  l->L = c->L;
  l->place = std::move(place);
  return l;
}

void openListenerOnThread(const listenPtr& l, std::uint16_t port, Error* err) {
  const ylOps* L = l->L;
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  struct tcp_pcb* pcb = L->tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) {
    *err = Error::of(where + "out of memory");
    return;
  }
  ip_addr_t any = IPADDR_ANY_TYPE_INIT;
  if (L->tcp_bind(pcb, &any, port) != ERR_OK) {
    L->tcp_close(pcb);
    *err = Error::of(where + "bind: address already in use", errKind::exists);
    return;
  }
  err_t e = ERR_OK;
  struct tcp_pcb* lpcb = L->tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (!lpcb) {
    L->tcp_close(pcb);
    *err = Error::of(where + "out of memory");
    return;
  }
  L->tcp_arg(lpcb, l.get());
  L->tcp_accept(lpcb, onAccept);
  l->pcb = lpcb;
  if (auto core = l->core.lock()) core->listeners.push_back(l);
}

void endListenerOnThread(const listenPtr& l) {
  if (l->pcb) {
    l->L->tcp_arg(l->pcb, nullptr);
    l->L->tcp_close(l->pcb);
    l->pcb = nullptr;
  }
  // Connections that arrived and were never accepted are reset.
  while (auto c = l->q.tryReceive()) abortOnThread(*c);
  l->q.close();
  if (auto core = l->core.lock()) {
    auto& v = core->listeners;
    v.erase(std::remove(v.begin(), v.end(), l), v.end());
  }
}

}  // namespace yarvo
