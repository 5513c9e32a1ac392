// Admission: everything between accepting a connection and the start of its
// session. A caller here has proved nothing yet, so what it may cost us is
// bounded: small buffers, a capped number of waiting connections, counted
// password attempts checked one at a time per address on a pool of their
// own, and a prompt that ends when the caller leaves.
#include "capture/capturer.h"
#include "codec/fmtid.h"
#include "clipboard/clip_sync.h"
#include "files/transfers.h"
#include "host/check_pool.h"
#include "host/host.h"
#include "host/prompt_read.h"
#include "log/log.h"
#include "proto/caps.h"
#include "proto/conn.h"
#include "proto/messages.h"

namespace yarvo {

namespace {
constexpr std::string_view kLockedOut = "Too many wrong passwords. Try again in 5 minutes.";
constexpr std::string_view kBusy = "This PC is already in a session.";
constexpr std::string_view kWrongPass = "Wrong password.";
constexpr std::string_view kNotAccepted = "The other side did not accept.";
// A hello is a few short texts; nothing larger is read from a stranger.
constexpr std::size_t kMaxHello = 64 * 1024;

// Returns once either signal has fired.
awaitable<void> waitEither(Signal& a, Signal& b) {
  if (a.fired() || b.fired()) co_return;
  co_await asio::experimental::make_parallel_group(a.asyncWait(asio::deferred), b.asyncWait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}
}  // namespace

awaitable<void> readDuringPrompt(std::shared_ptr<conn> k, std::shared_ptr<promptRead> pr, Clock::time_point deadline) {
  for (;;) {
    k->stream().setReadDeadline(deadline);
    // The full limit, not the hello's: the read running when the user says
    // yes becomes the session's first, and that may be a large clipboard.
    // Only one caller at a time is being asked, so this costs little.
    auto f = co_await k->Read();
    if (!f.ok()) {
      k->Close(f.err);
      pr->out.trySend(std::move(f));
      co_return;
    }
    if (pr->handOver) {
      pr->out.trySend(std::move(f));
      co_return;
    }
    if (f.value.kind == msgBye) {
      k->Close(Error::of("viewer left"));
      pr->out.trySend(Result<Frame>{{}, Error::of("viewer left", errKind::closed)});
      co_return;
    }
  }
}

awaitable<Result<Frame>> takeHandedOver(std::shared_ptr<promptRead> pr) {
  pr->handOver = true;
  auto r = co_await pr->out.receive();
  if (!r) co_return Result<Frame>{{}, Error::of(kConnClosed, errKind::closed)};
  co_return std::move(*r);
}

void host::setPassCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lk(mu_);
  passCheck_ = std::move(check);
}

void host::setNodeIDs(nodeIDs f) {
  std::lock_guard lk(mu_);
  nodeIDs_ = std::move(f);
}

awaitable<std::string> host::callerWho(const std::string& addr, const std::string& group, callers from,
                                       const std::string& name) {
  std::string proven = group;
  nodeIDs ids;
  if (from == callers::overlay) {
    std::lock_guard lk(mu_);
    ids = nodeIDs_;
  }
  if (ids)
    if (auto id = co_await ids(addr); !id.empty()) proven = "ID " + fmtID(id);
  co_return callerWords(proven, name);
}

awaitable<void> host::serve(ListenerPtr l, Signal* stop, callers from) {
  for (;;) {
    Error err;
    try {
      auto r = co_await l->accept();
      if (r.ok()) {
        // The connection's own executor: its session never hops threads.
        spawnDetached(r.value->executor(), handle(r.value, from));
        continue;
      }
      err = r.err;
    } catch (const std::exception& e) {
      // Out of descriptors or memory: the next accept may well work.
      err = Error::of(e.what());
    }
    if (stop && stop->fired()) co_return;
    logrf("accept", "accept: {}", err.message());
    if (stop) {
      if (co_await sleepOr(t_.acceptRetry, *stop)) co_return;
    } else {
      co_await sleepFor(t_.acceptRetry);
    }
  }
}

void host::leaveWaitingLocked(const std::string& group, std::uint64_t id) {
  waiting_.remove(group, id);
  waitingK_.erase(id);
}

awaitable<void> host::handle(StreamPtr c, callers from) {
  std::string addr = callerAddr(c->remoteAddr());
  std::string group = callerGroup(addr, from);
  auto k = newConn(c, {}, connSize::small);
  std::shared_ptr<conn> pushedOut;
  std::uint64_t id = 0;
  bool room = false;
  {
    std::lock_guard lk(mu_);
    id = ++nextConn_;
    auto a = waiting_.add(group, id);
    room = a.ok;
    if (a.evicted) {
      if (auto it = waitingK_.find(a.evicted); it != waitingK_.end()) {
        pushedOut = it->second.lock();
        waitingK_.erase(it);
      }
    }
    if (room) waitingK_[id] = k;
  }
  if (pushedOut) pushedOut->Close(Error::of("too many waiting connections"));
  if (room) {
    co_await run(k, addr, group, id, from);
    std::lock_guard lk(mu_);
    leaveWaitingLocked(group, id);
  }
  k->Close(Error::none());
}

awaitable<void> host::refuse(conn& k, std::string_view text) {
  logrf("session-refused", "session from {} refused: {}", callerAddr(k.stream().remoteAddr()), text);
  co_await k.Send(msgRefused, text);
  co_await sleepOr(t_.refuseLinger, k.Done());
  k.Close(Error::none());
}

awaitable<host::passVerdict> host::tryPass(conn& k, const std::string& group, std::string pass,
                                           const hostSession* replacing, const std::string& who) {
  auto ex = co_await asio::this_coro::executor;
  std::function<bool(const std::string&)> check;
  for (;;) {
    std::shared_ptr<Signal> running;
    passGate g;
    {
      std::lock_guard lk(mu_);
      // Asked again after a wait: the attempt before may have let its caller in.
      if ((sess_ && sess_.get() != replacing) || pending_) co_return passVerdict::busy;
      g = guard_.begin(group, Clock::now());
      if (g == passGate::wait) {
        if (auto it = checks_.find(group); it != checks_.end()) running = it->second;
      } else if (g == passGate::check) {
        checks_[group] = std::make_shared<Signal>(ex);
        check = passCheck_;
      }
    }
    if (g == passGate::lockedOut) co_return passVerdict::lockedOut;
    if (g == passGate::check) break;
    // One check per address at a time: this attempt is counted only once
    // the one before it is decided, and may then find the address locked.
    if (!running) co_return passVerdict::lockedOut;
    co_await waitEither(*running, k.Done());
    if (k.Done().fired()) co_return passVerdict::gone;
  }
  hostPC* pc = &pc_;
  bool right = co_await onCheckPool([pc, check, pass] { return check ? check(pass) : pc->CheckPass(pass); });
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lk(mu_);
    guard_.end(group, right, Clock::now(), who);
    if (auto it = checks_.find(group); it != checks_.end()) {
      done = std::move(it->second);
      checks_.erase(it);
    }
  }
  if (done) done->fire();
  co_return right ? passVerdict::right : passVerdict::wrong;
}

awaitable<bool> host::ask(std::shared_ptr<conn> k, const std::string& group, std::string name, std::string id,
                          std::shared_ptr<promptRead>& first) {
  auto ex = co_await asio::this_coro::executor;
  auto req = std::make_shared<pendingReq>();
  req->Name = std::move(name);
  req->ID = std::move(id);
  req->Addr = callerAddr(k->stream().remoteAddr());
  req->answer = std::make_shared<Channel<bool>>(ex, 1);
  bool busy = false, allowed = true;
  {
    std::lock_guard lk(mu_);
    busy = sess_ || pending_;
    allowed = busy || guard_.promptAllowed(group, Clock::now());
    if (!busy && allowed) pending_ = req;
  }
  if (busy || !allowed) {
    co_await refuse(*k, busy ? kBusy : kNotAccepted);
    co_return false;
  }
  auto pr = std::make_shared<promptRead>(ex);
  spawnDetached(ex, readDuringPrompt(k, pr, Clock::now() + t_.ask + t_.read));
  if (plat_.beep) plat_.beep();
  pc_.Raise();
  auto r = co_await receiveOrFor(*req->answer, k->Done(), t_.ask);
  bool accepted = r.why == Wake::item && *r.item && !k->Done().fired();
  {
    std::lock_guard lk(mu_);
    if (pending_ == req) pending_.reset();
    if (!accepted) guard_.promptFailed(group, Clock::now());
  }
  if (!accepted) {
    co_await refuse(*k, kNotAccepted);
    co_return false;
  }
  first = std::move(pr);
  co_return true;
}

awaitable<void> host::run(std::shared_ptr<conn> k, std::string addr, std::string group, std::uint64_t connID,
                          callers from) {
  auto& c = k->stream();
  bool lockedOut = false;
  {
    std::lock_guard lk(mu_);
    lockedOut = guard_.lockedOut(group, Clock::now());
  }
  if (lockedOut) {
    co_await refuse(*k, kLockedOut);
    co_return;
  }

  c.setReadDeadline(Clock::now() + t_.hello);
  auto first = co_await k->Read(kMaxHello, msgHello);
  if (!first.ok()) co_return;
  c.setReadDeadline(Clock::time_point{});
  auto hello = decode<helloMsg>(std::span<const std::uint8_t>(first.value.body));
  if (!hello.ok()) co_return;
  std::string name = cutCodePoints(hello.value.Name, 60);
  std::string id = cutCodePoints(hello.value.ID, 30);

  bool busy = false;
  // The same viewer from the same address, with a password: most likely it
  // lost its link and is back while we still hold the dead one, which would
  // otherwise keep it out until the read deadline.
  std::shared_ptr<hostSession> old;
  {
    std::lock_guard lk(mu_);
    busy = sess_ || pending_;
    if (sess_ && !hello.value.Pass.empty() && !id.empty() && sess_->peerID == id && sess_->addr == addr) old = sess_;
  }
  if (busy && !old) {
    co_await refuse(*k, kBusy);
    co_return;
  }

  std::shared_ptr<promptRead> pending;
  if (!hello.value.Pass.empty()) {
    auto who = co_await callerWho(addr, group, from, name);
    switch (co_await tryPass(*k, group, hello.value.Pass, old.get(), who)) {
      case passVerdict::right:
        if (old) co_await replace(old);
        break;
      case passVerdict::wrong:
        co_await refuse(*k, kWrongPass);
        co_return;
      case passVerdict::lockedOut:
        co_await refuse(*k, kLockedOut);
        co_return;
      case passVerdict::busy:
        co_await refuse(*k, kBusy);
        co_return;
      case passVerdict::gone:
        co_return;
    }
  } else if (!co_await ask(k, group, name, id, pending)) {
    co_return;
  }

  auto s = std::make_shared<hostSession>();
  s->over = std::make_shared<Signal>(co_await asio::this_coro::executor);
  s->k = k;
  s->peerName = name;
  s->peerID = id;
  s->addr = addr;
  s->since = Clock::now();
  s->both = agreed(t_.features, hello.value.Caps);
  std::string dir;
  {
    std::lock_guard lk(mu_);
    dir = downloads_;
  }
  s->files = std::make_shared<transfers>(dir.empty() ? downloadsDir() : dir, nullptr);
  // Reading the displays talks to the display server: not on an I/O thread.
  Screen* screen = plat_.screen;
  s->cap = co_await offload([screen] { return newCapturer(*screen, 0); });
  s->ack = std::make_unique<Channel<char>>(co_await asio::this_coro::executor, 1);
  s->publish(s->cap->bounds());
  if (plat_.clipboard) s->clip = newClipSync(plat_.clipboard, clipSenderFor(k, msgClip), clipTiming{t_.clipPoll});
  {
    std::lock_guard lk(mu_);
    busy = static_cast<bool>(sess_) || k->Done().fired();
    if (!busy) {
      sess_ = s;
      leaveWaitingLocked(group, connID);
    }
  }
  if (busy) {
    co_await refuse(*k, kBusy);
    co_return;
  }
  // With a read still running from the prompt, the session loop admits
  // once it has taken that read over.
  if (!pending) k->Admit();
  co_await session(s, std::move(pending));
}

awaitable<void> host::replace(std::shared_ptr<hostSession> old) {
  logf("the same viewer is back from {}: ending its earlier session", old->addr);
  old->endedHere = true;
  old->k->Close(Error::of("replaced by a new connection"));
  if (old->over) co_await sleepOr(t_.replaceWait, *old->over);
}

}  // namespace yarvo
