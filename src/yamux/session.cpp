#include "yamux/state.h"

#include <array>

namespace yarvo::yamux {

namespace {

Error endedErr() { return Error::of("yamux session ended", errKind::closed); }

using statePtr = std::shared_ptr<session::state>;

awaitable<void> writer(statePtr s) {
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    bool last;
    {
      std::lock_guard lk(s->mu);
      batch.assign(std::make_move_iterator(s->outQ.begin()), std::make_move_iterator(s->outQ.end()));
      s->outQ.clear();
      s->outData = 0;
      for (auto& w : s->outWaiters)
        if (auto st = w.lock()) st->writeWake.trySend(1);
      s->outWaiters.clear();
      last = s->shut;
    }
    if (!batch.empty()) {
      bufs.clear();
      for (auto& f : batch) bufs.emplace_back(f.data(), f.size());
      // A peer that stops reading must not hold the session for ever.
      s->tr->setWriteDeadline(Clock::now() + s->cfg.writeTimeout);
      auto err = co_await s->tr->writeAllv(bufs);
      s->tr->setWriteDeadline({});
      batch.clear();
      if (err) {
        s->end(err);
        co_return;
      }
      continue;  // more may have come while writing
    }
    if (last) break;
    co_await s->outWake.receive();
  }
  s->tr->close();
  s->end(Error::none());  // keeps the reason a GoAway gave
}

awaitable<Error> discard(Stream& tr, std::uint32_t n) {
  std::array<std::uint8_t, 16384> buf;
  while (n > 0) {
    std::uint32_t m = std::min<std::uint32_t>(n, buf.size());
    if (auto err = co_await readFull(tr, asio::buffer(buf.data(), m))) co_return err;
    n -= m;
  }
  co_return Error::none();
}

Error protocolErr(std::string what) { return Error::of("yamux protocol error: " + std::move(what)); }

// One frame for a stream. Returns an error that ends the session.
awaitable<Error> streamFrame(statePtr s, const header& h) {
  bool theirs = (h.stream % 2 == 1) != s->cfg.client;
  streamPtr st;
  bool refuse = false;
  {
    std::lock_guard lk(s->mu);
    if (auto it = s->table.find(h.stream); it != s->table.end()) st = it->second;
    if (h.flags & fSYN) {
      if (st || !theirs) co_return protocolErr("bad stream open");
      if (s->shut) {
        refuse = true;
      } else {
        st = std::make_shared<streamState>(s->ex, h.stream);
        if (s->acceptQ.trySend(st)) {
          s->table.emplace(h.stream, st);
        } else {
          refuse = true;  // the backlog is full
          st.reset();
        }
      }
      if (refuse) s->sendLocked(encode({ftype::windowUpdate, fRST, h.stream, 0}));
    }
  }
  if (refuse) s->wakeWriter();
  if (h.type == ftype::data && h.length > s->windowTarget()) co_return protocolErr("frame larger than the window");
  if (!st) {
    // A stream that ended already (or one we refused): its bytes go.
    if (h.type == ftype::data) co_return co_await discard(*s->tr, h.length);
    co_return Error::none();
  }
  std::string payload;
  if (h.type == ftype::data && h.length > 0) {
    payload.resize(h.length);
    if (auto err = co_await readFull(*s->tr, asio::buffer(payload))) co_return err;
  }
  std::lock_guard lk(s->mu);
  if (st->ended) co_return Error::none();
  if (h.type == ftype::windowUpdate) {
    st->sendWindow += h.length;
    if (st->sendWindow > 0xffffffffu) co_return protocolErr("window overflow");
  } else if (!payload.empty()) {
    if (payload.size() > st->recvWindow) co_return protocolErr("receive window exceeded");
    st->recvWindow -= static_cast<std::uint32_t>(payload.size());
    if (st->abandoned || st->finRecv) {
      s->windowLocked(st, 0);  // nobody reads it: credited as if read, so the peer keeps moving
    } else {
      if (st->recvOff > 0 && st->recvOff == st->recv.size()) {
        st->recv.clear();
        st->recvOff = 0;
      }
      st->recv += payload;
    }
  }
  if (h.flags & fACK) st->acked = true;
  if (h.flags & fFIN) {
    st->finRecv = true;
    if (st->finSent) s->removeLocked(st);
  }
  if (h.flags & fRST) s->resetLocked(st, false);
  st->wake();
  s->wakeWriter();  // a window update may be queued
  co_return Error::none();
}

// Why a read of the transport ended, as the session's end.
Error transportEnd(Error err) { return err.is(errKind::eof) ? Error::none() : err; }

awaitable<void> reader(statePtr s) {
  std::array<std::uint8_t, kHeaderSize> raw;
  for (;;) {
    if (auto err = co_await readFull(*s->tr, asio::buffer(raw))) {
      s->end(transportEnd(err));
      co_return;
    }
    header h;
    if (auto err = decode(raw, h)) {
      s->fail(goAwayProtocol, protocolErr(err.message()));
      co_return;
    }
    if (h.type == ftype::ping) {
      if (h.flags & fSYN) {
        s->control(ftype::ping, fACK, 0, h.length);
      } else if (h.flags & fACK) {
        std::lock_guard lk(s->mu);
        if (auto it = s->pings.find(h.length); it != s->pings.end()) it->second->fire();
      }
      continue;
    }
    if (h.type == ftype::goAway) {
      if (h.length != goAwayNormal) {
        s->end(Error::of("the peer ended the yamux session with code " + std::to_string(h.length)));
        co_return;
      }
      std::lock_guard lk(s->mu);
      s->remoteGoAway = true;
      continue;
    }
    if (auto err = co_await streamFrame(s, h)) {
      // A cut transport shows as an error of the transport, not the peer's fault.
      if (err.is(errKind::eof) || err.is(errKind::cutShort) || err.is(errKind::closed) || err.is(errKind::timeout))
        s->end(transportEnd(err));
      else
        s->fail(goAwayProtocol, err);
      co_return;
    }
  }
}

awaitable<void> keepAlive(statePtr s) {
  for (;;) {
    if (co_await sleepOr(s->cfg.keepAlive, s->doneSig)) co_return;
    auto pong = std::make_shared<Signal>(s->ex);
    std::uint32_t id;
    {
      std::lock_guard lk(s->mu);
      if (s->shut) co_return;
      id = ++s->pingId;
      s->pings[id] = pong;
    }
    s->control(ftype::ping, fSYN, 0, id);
    bool answered = co_await sleepOr(s->cfg.writeTimeout, *pong);
    {
      std::lock_guard lk(s->mu);
      s->pings.erase(id);
    }
    if (!answered && !s->doneSig.fired()) {
      s->end(Error::of("yamux keep-alive timed out", errKind::timeout));
      co_return;
    }
  }
}

}  // namespace

void session::state::sendLocked(std::string frame, std::size_t dataBytes) {
  outQ.push_back(std::move(frame));
  outData += dataBytes;
}

void session::state::control(ftype t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  {
    std::lock_guard lk(mu);
    if (shut) return;
    sendLocked(encode({t, flags, id, len}));
  }
  wakeWriter();
}

void session::state::removeLocked(const streamPtr& st) {
  st->ended = true;
  if (table.erase(st->id)) st->gone.fire();
}

void session::state::resetLocked(const streamPtr& st, bool tellPeer) {
  if (st->ended) return;
  st->reset = true;
  if (tellPeer && !shut) sendLocked(encode({ftype::windowUpdate, fRST, st->id, 0}));
  removeLocked(st);
  st->wake();
}

void session::state::finLocked(const streamPtr& st) {
  if (st->finSent || st->ended) return;
  st->finSent = true;
  if (!shut) sendLocked(encode({ftype::windowUpdate, fFIN, st->id, 0}));
  if (st->finRecv) {
    removeLocked(st);
    return;
  }
  // A peer that never closes its side must not keep the stream for ever.
  spawnDetached(ex, [](std::shared_ptr<state> s, streamPtr st) -> awaitable<void> {
    if (co_await sleepOr(s->cfg.streamCloseTimeout, st->gone)) co_return;
    {
      std::lock_guard lk(s->mu);
      s->resetLocked(st, true);
    }
    s->wakeWriter();
  }(shared_from_this(), st));
}

void session::state::windowLocked(const streamPtr& st, std::uint16_t flags) {
  if (shut || st->ended) return;
  std::uint32_t target = windowTarget();
  std::size_t held = st->abandoned ? 0 : st->buffered();
  if (held + st->recvWindow >= target && flags == 0) return;
  std::uint32_t delta = static_cast<std::uint32_t>(target - std::min<std::size_t>(target, held + st->recvWindow));
  if (delta < target / 2 && flags == 0) return;
  st->recvWindow += delta;
  sendLocked(encode({ftype::windowUpdate, flags, st->id, delta}));
}

void session::state::end(Error e) {
  std::map<std::uint32_t, streamPtr> gone;
  {
    std::lock_guard lk(mu);
    if (shut && doneSig.fired()) return;
    if (!shut) why = std::move(e);
    shut = true;
    gone.swap(table);
    for (auto& [id, st] : gone) st->ended = true;
    for (auto& [id, p] : pings) p->fire();
  }
  for (auto& [id, st] : gone) {
    st->gone.fire();
    st->wake();
  }
  acceptQ.close();
  tr->close();
  outWake.close();
  doneSig.fire();
}

void session::state::fail(std::uint32_t code, Error e) { goAway(code, std::move(e)); }

void session::state::goAway(std::uint32_t code, Error e) {
  std::map<std::uint32_t, streamPtr> open;
  {
    std::lock_guard lk(mu);
    if (shut) return;
    sendLocked(encode({ftype::goAway, 0, 0, code}));
    shut = true;
    why = std::move(e);
    open = table;
    for (auto& [id, st] : open) st->ended = true;
  }
  for (auto& [id, st] : open) st->wake();
  acceptQ.close();
  // The writer sends what is queued, the GoAway last, then closes the
  // transport; its write deadline bounds how long that may take.
  wakeWriter();
  spawnDetached(ex, [](std::shared_ptr<state> s) -> awaitable<void> {
    co_await sleepOr(s->cfg.writeTimeout, s->doneSig);
    s->end(Error::none());
  }(shared_from_this()));
}

std::shared_ptr<session> session::start(StreamPtr transport, config c) {
  auto s = std::make_shared<state>(std::move(transport), c);
  spawnDetached(s->ex, reader(s));
  spawnDetached(s->ex, writer(s));
  if (c.keepAlive.count() > 0) spawnDetached(s->ex, keepAlive(s));
  return std::shared_ptr<session>(new session(s));
}

session::~session() { close(); }

awaitable<Result<StreamPtr>> session::open() {
  auto s = s_;
  streamPtr st;
  {
    std::lock_guard lk(s->mu);
    if (s->shut) co_return Result<StreamPtr>{nullptr, endedErr()};
    if (s->remoteGoAway) co_return Result<StreamPtr>{nullptr, Error::of("the yamux peer is going away", errKind::refused)};
    if (s->nextId > 0xffffffffu) co_return Result<StreamPtr>{nullptr, Error::of("yamux stream ids used up")};
    auto id = static_cast<std::uint32_t>(s->nextId);
    s->nextId += 2;
    st = std::make_shared<streamState>(s->ex, id);
    s->table.emplace(id, st);
    // The open carries our window at once, as a window update with SYN.
    std::uint32_t delta = s->windowTarget() - kInitialWindow;
    st->recvWindow += delta;
    s->sendLocked(encode({ftype::windowUpdate, fSYN, id, delta}));
  }
  s->wakeWriter();
  auto until = Clock::now() + s->cfg.openTimeout;
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (st->reset) co_return Result<StreamPtr>{nullptr, Error::of("the yamux peer refused the stream", errKind::refused)};
      if (st->ended && !st->acked) co_return Result<StreamPtr>{nullptr, endedErr()};
      if (st->acked || st->finRecv) break;
    }
    auto now = Clock::now();
    if (now >= until) {
      // A peer that takes this long to answer an open is gone.
      s->end(Error::of("yamux stream open timed out", errKind::timeout));
      co_return Result<StreamPtr>{nullptr, Error::of(kTimeout, errKind::timeout)};
    }
    co_await receiveFor(st->writeWake, until - now);
  }
  co_return Result<StreamPtr>{makeStream(s, st), Error::none()};
}

awaitable<Result<StreamPtr>> session::accept() {
  auto s = s_;
  for (;;) {
    auto st = co_await s->acceptQ.receive();
    if (!st) co_return Result<StreamPtr>{nullptr, s->why ? s->why : endedErr()};
    {
      std::lock_guard lk(s->mu);
      if ((*st)->ended) continue;  // reset while it waited
      s->windowLocked(*st, fACK);
    }
    s->wakeWriter();
    co_return Result<StreamPtr>{makeStream(s, *st), Error::none()};
  }
}

void session::close() { s_->goAway(goAwayNormal, Error::none()); }

bool session::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->shut;
}
Signal& session::done() { return s_->doneSig; }
Error session::err() const {
  std::lock_guard lk(s_->mu);
  return s_->why;
}
std::size_t session::streams() const {
  std::lock_guard lk(s_->mu);
  return s_->table.size();
}

}  // namespace yarvo::yamux
