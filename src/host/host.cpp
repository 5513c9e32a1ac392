#include "host/host.h"

#include "capture/capturer.h"
#include "chat/chat.h"
#include "codec/addr_group.h"
#include "codec/fmtid.h"
#include "clipboard/clip_sync.h"
#include "files/transfers.h"
#include "host/end_notice.h"
#include "host/prompt_read.h"
#include "host/sas.h"
#include "platform/shell.h"
#include "input/worker.h"
#include "log/log.h"
#include "log/logfile.h"
#include "proto/caps.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "proto/pinger.h"

namespace yarvo {

std::string callerAddr(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    if (close != std::string::npos) return remote.substr(1, close - 1);
  }
  auto colon = remote.rfind(':');
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

std::string callerGroup(const std::string& addr, callers from) {
  if (from == callers::overlay) {
    // Every caller here has an address of the overlay, so the caller's own
    // /48 is the overlay's prefix.
    if (auto a = parseIP(addr); a && a->v6) {
      auto g = [&](int i) { return fmt::format("{:x}", a->b[2 * i] << 8 | a->b[2 * i + 1]); };
      return addressGroup(addr, g(0) + ":" + g(1) + ":" + g(2));
    }
  }
  return addressGroup(addr);
}

hostSession::~hostSession() = default;

void hostSession::askDisplay(int d) {
  wantDisp.store(d);
  ring();
}

void hostSession::askRefresh() {
  refresh.store(true);
  ring();
}

void hostSession::setBell(std::shared_ptr<Channel<char>> b) {
  std::lock_guard lk(rectMu_);
  bell_ = std::move(b);
}

void hostSession::ring() {
  std::shared_ptr<Channel<char>> b;
  {
    std::lock_guard lk(rectMu_);
    b = bell_;
  }
  // One waiting ring is enough: the stream looks at every request when it wakes.
  if (b) b->trySend(1);
}

namespace {
guardRules rulesOf(const hostTiming& t) {
  return guardRules{t.lockoutAfter, t.lockout,   t.pcAfter,        t.pcWindow,
                    t.pcEvery,      t.maxFails, t.promptsPerAddr, t.promptWindow};
}
}  // namespace

host::host(hostPC& pc, Platform plat, hostTiming t)
    : pc_(pc),
      plat_(std::move(plat)),
      t_(t),
      guard_(rulesOf(t)),
      waiting_(t.waitingPerAddr, t.waitingTotal),
      os_(platformName()) {}
host::~host() = default;

awaitable<void> host::session(std::shared_ptr<hostSession> s, std::shared_ptr<promptRead> first) {
  auto& k = s->k;
  logf("session from {} ({}) {}", s->peerName, s->peerID, s->addr);
  pc_.Notify("Yarvo: someone connected", s->peerName + " (" + fmtID(s->peerID) + ") is now connected to this PC.");

  capturer* cap = s->cap.get();
  std::string name = pc_.Name();
  auto info = co_await offload([cap, name] { return cap->screenInfo(name); });
  helloOK ok{info.W, info.H, info.Name, info.Displays, info.Display};
  if (t_.features.os) ok.OS = os_;
  ok.Caps = capsOf(t_.features);
  co_await k->SendJSON(msgHelloOK, encode(ok));

  auto ex = co_await asio::this_coro::executor;
  if (plat_.input) {
    host* self = this;
    s->input = std::make_shared<inputWorker>(*plat_.input, [self] { return self->control(); });
  }
  spawnDetached(ex, screenLoop(s, t_));
  std::shared_ptr<keepAlive> live;
  if (s->both.pong) {
    live = std::make_shared<keepAlive>(k, t_.live);
    spawnDetached(ex, keepAlive::watch(live));
  } else {
    spawnDetached(ex, pinger(k, t_.ping));
  }
  if (s->clip) {
    host* self = this;
    spawnDetached(ex, runClip(s->clip, k, [self] { return self->clipOn(); }));
  }

  std::optional<endedBy> how;
  for (;;) {
    Result<Frame> f;
    if (first) {
      f = co_await takeHandedOver(std::move(first));
      first.reset();
      k->Admit();  // no read is running any more
    } else {
      // With "pong" the watch ends a silent link; a deadline here would
      // also end one that is busy bringing a large frame.
      k->stream().setReadDeadline(live ? Clock::time_point{} : Clock::now() + t_.read);
      f = co_await k->Read();
    }
    if (!f.ok()) {
      k->Close(s->endedHere ? Error::of("host ended") : f.err);
      if (!s->endedHere) how = f.err.is(errKind::eof) ? endedBy::peer : endedBy::lost;
      break;
    }
    if (live && live->onFrame(f.value.kind)) continue;
    if (co_await s->files->Handle(*k, f.value.kind, f.value.body)) continue;
    if (f.value.kind == msgBye) {
      k->Close(Error::of("viewer left"));
      how = endedBy::viewer;
      break;
    }
    co_await dispatch(*s, f.value.kind, f.value.body);
  }

  // Clean-up on every way out, before the connection's final close.
  // Keys and buttons the viewer still holds go up first, whatever ended it.
  if (s->input) co_await s->input->finish();
  s->files->CloseAll();
  {
    std::lock_guard lk(mu_);
    if (sess_ == s) sess_.reset();
  }
  if (s->over) s->over->fire();
  auto err = k->Err();
  logf("session ended: {}", err ? err.message() : std::string("closed"));
  if (!how) {
    pc_.Notify("Yarvo: session ended", s->peerName + " is no longer connected.");
    co_return;
  }
  // Not ended by this PC's user: they may not have seen it go, so it stays
  // on the home page until dismissed, and comes as a desktop notice when no
  // home page is in sight.
  auto length = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->since);
  auto tm = localTime(std::time(nullptr));
  int filesIn = 0;
  for (const auto& t : s->files->Snapshot())
    if (t.value("dir", "") == "in" && t.value("state", "") == "received") ++filesIn;
  auto text = endSentence(*how, s->peerName, fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min), length, filesIn);
  {
    std::lock_guard lk(mu_);
    ended_ = endNotice{text, ++endSeq_};
  }
  if (Clock::now() - Clock::time_point(Clock::duration(pageSeenAt_.load())) >= t_.pageHidden)
    pc_.Notify("Yarvo: session ended", text);
}

void host::endSeen(int seq) {
  std::lock_guard lk(mu_);
  if (ended_ && ended_->seq == seq) ended_.reset();
}

awaitable<void> host::dispatch(hostSession& s, std::uint8_t kind, std::span<const std::uint8_t> body) {
  switch (kind) {
    case msgInput: {
      auto m = decode<inputMsg>(body);
      if (!m.ok()) co_return;
      if (m.value.T == "disp") {
        s.askDisplay(static_cast<int>(m.value.D));
        co_return;
      }
      if (m.value.T == "sas" && t_.features.sas) {
        co_await onSas(s);
        co_return;
      }
      bool allowed = control();
      pc_.countInput();
      if (allowed && s.input)
        s.input->post(inputEvent{m.value.T, m.value.X, m.value.Y, static_cast<int>(m.value.B),
                                 static_cast<int>(m.value.D), m.value.Code, s.published()});
      co_return;
    }
    case msgAck:
      s.ack->trySend(1);
      co_return;
    case msgRefresh:
      s.askRefresh();
      // The viewer does not acknowledge an update it dropped: stop waiting for one.
      s.ack->trySend(1);
      co_return;
    case msgClip:
      if (s.clip && clipOn()) co_await s.clip->recv(body);
      co_return;
    case msgQuality: {
      if (!t_.features.quality || body.size() != 1 || body[0] > 2) co_return;
      int before = s.mode.exchange(body[0]);
      // What is on the viewer's screen was sent at the old quality: a
      // sharper choice is only seen once everything is sent again.
      if (body[0] == static_cast<int>(qualityMode::sharp) && before != body[0]) s.askRefresh();
      co_return;
    }
    case msgChat:
      if (t_.features.chat) onChat(s, body);
      co_return;
    default:
      co_return;
  }
}

awaitable<void> host::onSas(hostSession& s) {
  if (sasWayFor(os_) == sasWay::tell) {
    pc_.Notify("Yarvo: Ctrl+Alt+Del", s.peerName + kSasAsked);
    co_await s.k->Send(msgRefused, std::string_view(kSasRefused));
    co_return;
  }
  // Counted as the input it is: the control switch decides, as for keys typed.
  pc_.countInput();
  if (!control() || !s.input) co_return;
  Rect at = s.published();
  for (const auto& key : kSasKeys) s.input->post(inputEvent{key.t, 0, 0, 0, 0, key.code, at});
}

void host::onChat(hostSession& s, std::span<const std::uint8_t> body) {
  auto text = cleanChat(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (text.empty()) return;
  s.chat.add(false, text);
  auto now = Clock::now();
  bool hidden = now - Clock::time_point(Clock::duration(pageSeenAt_.load())) >= t_.pageHidden;
  {
    std::lock_guard lk(mu_);
    if (!chatNoticeDue(hidden, chatNoticeAt_, now, t_.chatNotice)) return;
    chatNoticeAt_ = now;
  }
  pc_.Notify("Yarvo: message from " + s.peerName, cutCodePoints(text, 200));
}

awaitable<Error> host::sendChat(std::string text) {
  if (auto err = checkChat(text)) co_return err;
  auto s = current();
  if (!s) co_return Error::of("No one is connected to this PC.");
  auto clean = cleanChat(text);
  if (co_await s->k->Send(msgChat, std::string_view(clean)))
    co_return Error::of("The message could not be sent: the session has ended.");
  s->chat.add(true, std::move(clean));
  co_return Error::none();
}

void host::pageSeen() { pageSeenAt_.store(Clock::now().time_since_epoch().count()); }

void host::answer(bool on) {
  std::lock_guard lk(mu_);
  if (pending_) pending_->answer->trySend(on);
}

awaitable<void> host::disconnect() {
  std::shared_ptr<hostSession> s;
  {
    std::lock_guard lk(mu_);
    s = sess_;
  }
  if (!s) co_return;
  s->endedHere = true;
  co_await s->k->Send(msgBye, std::string_view("host ended the session"));
  co_await sleepOr(t_.byeLinger, s->k->Done());
  s->k->Close(Error::of("host ended"));
}

bool host::clipOn() {
  std::lock_guard lk(mu_);
  return clipboard_;
}
bool host::control() {
  std::lock_guard lk(mu_);
  return control_;
}
void host::setControl(bool on) {
  std::lock_guard lk(mu_);
  control_ = on;
}
void host::setClipboard(bool on) {
  std::lock_guard lk(mu_);
  clipboard_ = on;
}
void host::setDownloads(std::string dir) {
  std::lock_guard lk(mu_);
  downloads_ = std::move(dir);
}

std::shared_ptr<hostSession> host::current() {
  std::lock_guard lk(mu_);
  return sess_;
}

host::stateView host::state() {
  std::shared_ptr<hostSession> s;
  stateView v;
  {
    std::lock_guard lk(mu_);
    v.control = control_;
    v.clipboard = clipboard_;
    s = sess_;
    if (pending_) v.pending = *pending_;
    v.guesses = guard_.guesses(Clock::now());
    v.ended = ended_;
  }
  if (s) {
    sessionView sv;
    sv.peer = s->peerName;
    sv.id = s->peerID;
    sv.addr = s->addr;
    sv.secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->since).count();
    sv.files = s->files->Snapshot();
    sv.chat = s->chat.list();
    v.sess = std::move(sv);
  }
  return v;
}

}  // namespace yarvo
