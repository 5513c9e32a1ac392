// The streams of a session, as yarvo::Stream.
#include <cstring>

#include "yamux/state.h"

namespace yarvo::yamux {

namespace {

using statePtr = std::shared_ptr<session::state>;

Error resetErr() { return Error::of("yamux stream reset", errKind::refused); }
Error endedErr() { return Error::of("yamux session ended", errKind::closed); }
Error closedErr() { return Error::of("use of closed network connection", errKind::closed); }

// Waits for a token, or until the deadline (0: none); false when it passed.
awaitable<bool> waitFor(Channel<char>& ch, Clock::rep deadline) {
  if (deadline == 0) {
    co_await ch.receive();
    co_return true;
  }
  auto at = Clock::time_point(Clock::duration(deadline));
  auto now = Clock::now();
  if (now >= at) co_return false;
  auto r = co_await receiveFor(ch, at - now);
  co_return r.why != Wake::timeout;
}

class yStream final : public Stream {
 public:
  yStream(statePtr s, streamPtr st) : s_(std::move(s)), st_(std::move(st)) {}
  ~yStream() override {
    // Nobody reads any more: our side closes, and what still arrives is
    // dropped and credited so the peer can finish its sending.
    {
      std::lock_guard lk(s_->mu);
      st_->abandoned = true;
      st_->recv.clear();
      st_->recvOff = 0;
      s_->finLocked(st_);
      s_->windowLocked(st_, 0);
    }
    s_->wakeWriter();
  }

  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto s = s_;
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (st->reset) co_return Result<std::size_t>{0, resetErr()};
        if (std::size_t have = st->buffered(); have > 0 && buf.size() > 0) {
          std::size_t n = std::min(have, buf.size());
          std::memcpy(buf.data(), st->recv.data() + st->recvOff, n);
          st->recvOff += n;
          if (st->recvOff == st->recv.size()) {
            st->recv.clear();
            st->recvOff = 0;
          } else if (st->recvOff > (1u << 20)) {
            st->recv.erase(0, st->recvOff);
            st->recvOff = 0;
          }
          s->windowLocked(st, 0);
          s->wakeWriter();  // harmless when nothing was queued
          co_return Result<std::size_t>{n, Error::none()};
        }
        if (st->finRecv) co_return Result<std::size_t>{0, Error::of(kEOF, errKind::eof)};
        if (st->ended) co_return Result<std::size_t>{0, s->why ? s->why : endedErr()};
      }
      if (!co_await waitFor(st->readWake, st->readDeadline.load())) co_return Result<std::size_t>{0, timedOut()};
    }
  }

  awaitable<Error> writeAll(asio::const_buffer buf) override {
    auto s = s_;
    auto st = st_;
    auto p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      bool wait = false;
      {
        std::lock_guard lk(s->mu);
        if (st->reset) co_return resetErr();
        if (st->finSent) co_return closedErr();
        if (st->ended) co_return s->why ? s->why : endedErr();
        if (st->sendWindow == 0) {
          wait = true;  // the peer's window update wakes us
        } else if (s->outData >= session::state::kOutLimit) {
          s->outWaiters.push_back(st);
          wait = true;
        } else {
          std::size_t n = std::min<std::size_t>({left, st->sendWindow, session::state::kMaxFrame});
          std::string f = encode({ftype::data, 0, st->id, static_cast<std::uint32_t>(n)});
          f.append(p, n);
          s->sendLocked(std::move(f), n);
          st->sendWindow -= n;
          p += n;
          left -= n;
        }
      }
      if (wait) {
        s->wakeWriter();
        if (!co_await waitFor(st->writeWake, st->writeDeadline.load())) co_return timedOut();
      }
    }
    s->wakeWriter();
    co_return Error::none();
  }

  void close() override {
    {
      std::lock_guard lk(s_->mu);
      s_->finLocked(st_);
      st_->wake();
    }
    s_->wakeWriter();
  }

  void setReadDeadline(Clock::time_point t) override {
    st_->readDeadline.store(t.time_since_epoch().count());
    st_->readWake.trySend(1);
  }
  void setWriteDeadline(Clock::time_point t) override {
    st_->writeDeadline.store(t.time_since_epoch().count());
    st_->writeWake.trySend(1);
  }
  std::string remoteAddr() const override {
    {
      std::lock_guard lk(s_->mu);
      if (!st_->remote.empty()) return st_->remote;
    }
    return s_->tr->remoteAddr();
  }
  Executor executor() override { return s_->ex; }

  void resetNow() {
    {
      std::lock_guard lk(s_->mu);
      s_->resetLocked(st_, true);
    }
    s_->wakeWriter();
  }
  void setRemote(std::string a) {
    std::lock_guard lk(s_->mu);
    st_->remote = std::move(a);
  }

 private:
  // A passed deadline ends the stream, as it does a TCP connection.
  Error timedOut() {
    resetNow();
    return Error::of(kTimeout, errKind::timeout);
  }

  statePtr s_;
  streamPtr st_;
};

}  // namespace

StreamPtr makeStream(std::shared_ptr<session::state> ss, streamPtr st) {
  return std::make_shared<yStream>(std::move(ss), std::move(st));
}

void reset(Stream& s) {
  if (auto* y = dynamic_cast<yStream*>(&s)) y->resetNow();
}

void setRemoteAddr(Stream& s, std::string addr) {
  if (auto* y = dynamic_cast<yStream*>(&s)) y->setRemote(std::move(addr));
}

}  // namespace yarvo::yamux
