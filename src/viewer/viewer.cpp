#include "viewer/viewer.h"

#include <nlohmann/json.hpp>

#include "clipboard/clip_sync.h"
#include "files/transfers.h"
#include "network/network.h"
#include "platform/shell.h"
#include "proto/caps.h"
#include "proto/conn.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "proto/pinger.h"

namespace yarvo {

namespace {

constexpr const char* kDialTimeout = "The other PC did not answer in time. Check the ID and try again.";
constexpr std::size_t kMaxPeerName = 60;  // as the host cuts our name

Error cancelledErr() { return Error::of("connect cancelled", errKind::cancelled); }

awaitable<void> sendRefresh(std::shared_ptr<conn> k) { (void)co_await k->Send(msgRefresh, std::string_view()); }

// Asks the host for a full update; from any thread, never waits.
void requestRefresh(const std::shared_ptr<conn>& k) { spawnDetached(k->stream().executor(), sendRefresh(k)); }

// Ends the session once no page has shown it for t.pageGone, so nobody stays
// connected to a PC that no one watches.
awaitable<void> pageWatch(std::shared_ptr<viewSession> s, viewerTiming t) {
  for (;;) {
    auto st = s->events.state();
    Clock::duration wait = t.pageGone;
    if (!st.attached) {
      wait = st.since + t.pageGone - Clock::now();
      if (wait <= Clock::duration::zero()) break;
    }
    if (co_await sleepOr(wait, s->k->Done())) co_return;
  }
  s->setEnded(kPageGone, "user");
  co_await s->k->Send(msgBye, std::string_view("viewer left"));
  co_await sleepOr(t.byeLinger, s->k->Done());
  s->k->Close(Error::of("viewer left"));
}

awaitable<void> waitOn(Signal* s) { co_await s->wait(); }

}  // namespace

std::string cutOffSentence(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return " The transfer of " + names[0] + " was cut off.";
  // A long list would bury the sentence: three names, then a count.
  constexpr std::size_t kShown = 3;
  std::string list;
  std::size_t shown = names.size() > kShown + 1 ? kShown : names.size();
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) list += (i + 1 == shown && shown == names.size()) ? " and " : ", ";
    list += names[i];
  }
  if (shown < names.size()) list += " and " + std::to_string(names.size() - shown) + " more";
  return " The transfers of " + list + " were cut off.";
}

viewSession::viewSession(std::shared_ptr<conn> k_, Executor ex) : k(std::move(k_)), events(std::move(ex)) {}
viewSession::~viewSession() = default;

void viewSession::push(pageEvent item, bool mustStay) {
  auto r = events.push(std::move(item), mustStay);
  // Without a page the flush alone does: attaching asks for the update.
  if (r.flushed && events.state().attached) requestRefresh(k);
}

void viewSession::pushJSON(const std::string& json, bool mustStay) {
  push(pageEvent{'J', Bytes(json.begin(), json.end())}, mustStay);
}

std::shared_ptr<eventQueue::page> viewSession::attachPage(Executor ex) {
  auto p = std::make_shared<eventQueue::page>(std::move(ex));
  events.attach(p);
  requestRefresh(k);
  return p;
}

void viewSession::detachPage(const std::shared_ptr<eventQueue::page>& p) {
  events.detach(p);
  p->stop.fire();
}

std::string viewSession::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::string viewSession::endKind() const {
  std::lock_guard lk(mu_);
  return endKind_;
}

void viewSession::setEnded(std::string reason, std::string kind) {
  std::lock_guard lk(mu_);
  if (!ended_.empty()) return;
  ended_ = std::move(reason);
  endKind_ = std::move(kind);
}

void viewSession::addToEnded(const std::string& more) {
  if (more.empty()) return;
  std::lock_guard lk(mu_);
  // Some reasons are fixed texts without a full stop ("The other side ended
  // the session"); a sentence added after them needs one in between.
  if (!ended_.empty() && ended_.back() != '.' && ended_.back() != '!' && ended_.back() != '?') ended_ += '.';
  ended_ += more;
}

struct viewer::dialState {
  explicit dialState(Executor ex) : cancel(std::move(ex)) {}
  Signal cancel;
  std::shared_ptr<conn> k;  // viewer mu
  bool cancelled = false;   // viewer mu
};

// The dial runs on its own so that a cancel returns at once, whatever the
// network does with its own cancel; a stream that arrives too late is closed.
awaitable<void> viewer::dialInto(std::shared_ptr<network> net, std::string id, Clock::time_point deadline,
                                 std::shared_ptr<Result<StreamPtr>> out, std::shared_ptr<Signal> done,
                                 std::shared_ptr<dialState> d) {
  *out = co_await net->Dial(std::move(id), deadline, nullptr);
  if (d->cancel.fired() && out->ok()) out->value->close();
  done->fire();
}

viewer::viewer(viewerPC& pc, Platform plat, viewerTiming t) : pc_(pc), plat_(std::move(plat)), t_(t) {}
viewer::~viewer() = default;

void viewer::setDownloads(std::string dir) {
  std::lock_guard lk(mu_);
  downloads_ = std::move(dir);
}

std::shared_ptr<viewSession> viewer::current() {
  std::lock_guard lk(mu_);
  return sess_;
}

std::optional<viewer::ending> viewer::lastEnded() {
  std::lock_guard lk(mu_);
  return ended_;
}

void viewer::endSeen() {
  std::lock_guard lk(mu_);
  ended_.reset();
}

void viewer::cancelConnect() {
  std::shared_ptr<dialState> d;
  std::shared_ptr<conn> k;
  {
    std::lock_guard lk(mu_);
    if (!dial_) return;
    d = dial_;
    d->cancelled = true;
    k = d->k;
  }
  d->cancel.fire();
  if (k) k->Close(cancelledErr());
}

awaitable<Error> viewer::connect(std::string id, std::string pass) {
  failAt at = failAt::none;
  co_return co_await open(std::move(id), std::move(pass), at);
}

awaitable<Error> viewer::open(std::string id, std::string pass, failAt& at) {
  std::string dir;
  auto d = std::make_shared<dialState>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(mu_);
    if (busy_ || sess_) co_return Error::of("already connecting or connected");
    busy_ = true;
    dial_ = d;
    ended_.reset();
    dir = downloads_;
  }
  struct guard {
    viewer* v;
    ~guard() {
      std::lock_guard lk(v->mu_);
      v->busy_ = false;
      v->dial_.reset();
    }
  } g{this};
  auto cancelled = [](viewer* v, dialState* d) {
    std::lock_guard lk(v->mu_);
    return d->cancelled;
  };
  if (id == pc_.ID()) co_return Error::of("that is this PC's own ID");

  auto out = std::make_shared<Result<StreamPtr>>();
  auto dialDone = std::make_shared<Signal>(co_await asio::this_coro::executor);
  spawnDetached(co_await asio::this_coro::executor, dialInto(pc_.Net(), id, Clock::now() + t_.dial, out, dialDone, d));
  co_await firstOf(waitOn(dialDone.get()), waitOn(&d->cancel));
  if (cancelled(this, d.get())) {
    if (dialDone->fired() && out->ok()) out->value->close();
    co_return cancelledErr();
  }
  auto dialed = *out;
  at = failAt::dial;
  if (!dialed.ok()) {
    if (dialed.err.is(errKind::timeout)) co_return Error::of(kDialTimeout, errKind::timeout);
    co_return dialed.err;  // the network's own sentence
  }
  auto k = newConn(dialed.value);
  {
    std::lock_guard lk(mu_);
    d->k = k;
  }
  if (cancelled(this, d.get())) {
    k->Close(cancelledErr());
    co_return cancelledErr();
  }

  helloMsg hello{1, pc_.Name(), pc_.ID(), pass};
  if (t_.features.os) hello.OS = platformName();
  hello.Caps = capsOf(t_.features);
  co_await k->SendJSON(msgHello, encode(hello));
  at = failAt::answer;

  k->stream().setReadDeadline(Clock::now() + t_.answer);
  auto first = co_await k->Read();
  if (!first.ok()) {
    k->Close(first.err);
    if (cancelled(this, d.get())) co_return cancelledErr();
    if (first.err.is(errKind::timeout)) co_return Error::of("no answer from the other PC", errKind::timeout);
    co_return Error::of(kLost, first.err.kind());
  }
  auto& f = first.value;
  if (f.kind == msgRefused) {
    at = failAt::refused;
    k->Close(Error::none());
    co_return Error::of(std::string(f.body.begin(), f.body.end()), errKind::refused);
  }
  if (f.kind != msgHelloOK) {
    k->Close(Error::none());
    co_return Error::of("unexpected answer");
  }
  k->stream().setReadDeadline(Clock::time_point{});
  auto ok = decode<helloOK>(std::span<const std::uint8_t>(f.body));  // an undecodable body leaves the fields zero
  peerFeatures both = agreed(t_.features, ok.value.Caps);

  // The session's tasks run where its connection lives, so reading,
  // writing and handling its messages stay on one thread.
  Executor ex = k->stream().executor();
  auto s = std::make_shared<viewSession>(k, ex);
  s->id = id;
  s->peerName = cutCodePoints(ok.value.Name, kMaxPeerName);
  if (t_.features.os) s->peerOS = ok.value.OS;
  s->w = static_cast<int>(ok.value.W);
  s->h = static_cast<int>(ok.value.H);
  std::weak_ptr<viewSession> weak = s;
  s->files = std::make_shared<transfers>(dir.empty() ? downloadsDir() : dir, [weak](const transfer& t) {
    if (auto ss = weak.lock()) ss->pushJSON(compactJSON(nlohmann::json{{"t", "file"}, {"name", t.Name}, {"path", t.Path}}));
  });
  if (plat_.clipboard) s->clip = newClipSync(plat_.clipboard, clipSenderFor(k, msgClip), clipTiming{t_.clipPoll});
  bool late = false;
  {
    // Checked under the same lock that publishes: a cancel either lands
    // before and the session never shows, or after and finds no dial.
    std::lock_guard lk(mu_);
    late = d->cancelled;
    if (!late) sess_ = s;
  }
  if (late) {
    co_await k->Send(msgBye, std::string_view("viewer left"));
    co_await sleepOr(t_.byeLinger, k->Done());
    k->Close(cancelledErr());
    co_return cancelledErr();
  }
  s->displays = static_cast<int>(ok.value.Displays);
  s->display = static_cast<int>(ok.value.Display);
  {
    std::lock_guard lk(mu_);
    lastID_ = id;
    lastPass_ = pass;
  }

  at = failAt::none;
  std::shared_ptr<keepAlive> live;
  if (both.pong) {
    live = std::make_shared<keepAlive>(k, t_.live);
    spawnDetached(ex, keepAlive::watch(live));
  } else {
    spawnDetached(ex, pinger(k, t_.ping));
  }
  spawnDetached(ex, readLoop(s, live));
  spawnDetached(ex, pageWatch(s, t_));
  if (s->clip) spawnDetached(ex, runClip(s->clip, k, [] { return true; }));
  co_return Error::none();
}

awaitable<void> viewer::readLoop(std::shared_ptr<viewSession> s, std::shared_ptr<keepAlive> live) {
  auto& k = *s->k;
  for (;;) {
    // With "pong" the watch ends a silent link, also inside a large frame.
    k.stream().setReadDeadline(live ? Clock::time_point{} : Clock::now() + t_.read);
    auto r = co_await k.Read();
    if (!r.ok()) {
      k.Close(r.err);
      break;
    }
    auto& f = r.value;
    if (live && live->onFrame(f.kind)) continue;
    if (co_await s->files->Handle(k, f.kind, f.body)) continue;
    if (f.kind == msgTiles) {
      s->push(pageEvent{'T', std::move(f.body)});
    } else if (f.kind == msgFrameEnd) {
      s->push(pageEvent{'E', {}});
    } else if (f.kind == msgBye) {
      s->setEnded("The other side ended the session", "peer");
      k.Close(Error::of(std::string(f.body.begin(), f.body.end())));
      break;
    } else if (f.kind == msgScreen) {
      auto m = decode<helloOK>(std::span<const std::uint8_t>(f.body));
      s->w = static_cast<int>(m.value.W);
      s->h = static_cast<int>(m.value.H);
      s->displays = static_cast<int>(m.value.Displays);
      s->display = static_cast<int>(m.value.Display);
      s->pushJSON(compactJSON(nlohmann::json{{"t", "size"},
                                 {"w", s->w.load()},
                                 {"h", s->h.load()},
                                 {"displays", s->displays.load()},
                                 {"display", s->display.load()}}));
    } else if (f.kind == msgClip) {
      if (s->clip) co_await s->clip->recv(f.body);
    } else if (f.kind == msgChat && t_.features.chat) {
      auto text = cleanChat(std::string_view(reinterpret_cast<const char*>(f.body.data()), f.body.size()));
      if (text.empty()) continue;
      auto n = s->chat.add(false, text);
      s->pushJSON(compactJSON(nlohmann::json{{"t", "chat"}, {"n", n}, {"text", text}}));
    } else if (f.kind == msgRefused) {
      // Inside a session a refusal is about one request, not the session.
      auto text = cleanChat(std::string_view(reinterpret_cast<const char*>(f.body.data()), f.body.size()));
      if (!text.empty()) s->pushJSON(compactJSON(nlohmann::json{{"t", "notice"}, {"text", text}}));
    }
  }
  endSteps(s);
}

void viewer::endSteps(const std::shared_ptr<viewSession>& s) {
  auto cut = s->files->CloseAll();
  // Our own close (or none) is a plain end; anything else lost the link.
  auto err = s->k->Err();
  bool lost = err && !err.is(errKind::closed);
  s->setEnded(lost ? kLost : "Disconnected", lost ? "lost" : "user");
  s->addToEnded(cutOffSentence(cut));
  std::string reason = s->ended();
  std::string kind = s->endKind();
  bool retry = false;
  {
    std::lock_guard lk(mu_);
    retry = kind == "lost" && !lastPass_.empty();
    // Only a lost session is worth coming back to: after a chosen end the
    // password goes from memory.
    if (kind != "lost") lastPass_.clear();
  }
  s->pushJSON(compactJSON(nlohmann::json{{"t", "end"}, {"reason", reason}, {"kind", kind}, {"retry", retry}}), true);
  std::lock_guard lk(mu_);
  if (sess_ == s) sess_.reset();
  ended_ = ending{reason, ++endSeq_, kind, retry};
}

bool viewer::canReconnect() {
  std::lock_guard lk(mu_);
  return !lastID_.empty() && !lastPass_.empty();
}

awaitable<Error> viewer::reconnect() {
  std::string id, pass;
  {
    std::lock_guard lk(mu_);
    id = lastID_;
    pass = lastPass_;
  }
  if (id.empty()) co_return Error::of("There is no session to go back to.");
  auto before = lastEnded();
  failAt at = failAt::none;
  auto err = co_await open(std::move(id), std::move(pass), at);
  // The ID has just worked: the sentence says what happened to the PC
  // behind it, never to check the number.
  if (err && !err.is(errKind::cancelled)) {
    auto net = pc_.Net();
    switch (at) {
      case failAt::dial:
        if (err.is(errKind::timeout))
          err = Error::of(kRetryNoAnswer, errKind::timeout);
        else if (net && !net->Status().ok)
          err = Error::of("Reconnecting did not work: " + err.message(), err.kind());  // our own side is off
        else
          err = Error::of(kRetryOffline, err.kind());
        break;
      case failAt::answer:
        err = Error::of(kRetryNoAnswer, err.kind());
        break;
      case failAt::refused:
        err = Error::of(err.message().empty() ? std::string(kRetryRefused) : "Reconnecting did not work: " + err.message(),
                        errKind::refused);
        break;
      case failAt::none:
        break;
    }
  }
  if (err && before) {
    // A try that did not get through leaves the lost session's reason for the home page.
    std::lock_guard lk(mu_);
    if (!ended_) ended_ = before;
  }
  co_return err;
}

awaitable<Error> viewer::sendChat(std::string text) {
  if (auto err = checkChat(text)) co_return err;
  auto s = current();
  if (!s) co_return Error::of("not connected");
  auto clean = cleanChat(text);
  // An older host ignores the kind; our side still shows what was typed.
  if (t_.features.chat) {
    if (co_await s->k->Send(msgChat, std::string_view(clean)))
      co_return Error::of("The message could not be sent: the session has ended.");
  }
  s->chat.add(true, std::move(clean));
  co_return Error::none();
}

awaitable<Error> viewer::setQuality(int mode) {
  if (mode < 0 || mode > 2) co_return Error::of("unknown quality");
  auto s = current();
  if (!s) co_return Error::of("not connected");
  s->mode = mode;
  if (!t_.features.quality) co_return Error::none();
  const std::uint8_t b = static_cast<std::uint8_t>(mode);
  if (co_await s->k->Send(msgQuality, std::span<const std::uint8_t>(&b, 1))) co_return Error::of("not connected");
  co_return Error::none();
}

awaitable<void> viewer::disconnect() {
  auto s = current();
  if (!s) co_return;
  s->setEnded("You ended the session", "user");
  co_await s->k->Send(msgBye, std::string_view("viewer left"));
  co_await sleepOr(t_.byeLinger, s->k->Done());
  s->k->Close(Error::of("viewer left"));
}

}  // namespace yarvo
