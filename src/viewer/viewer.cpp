#include "viewer/viewer.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "clipboard/clip_sync.h"
#include "files/transfers.h"
#include "host/host.h"
#include "network/network.h"
#include "proto/conn.h"
#include "proto/json.h"
#include "proto/messages.h"

namespace yarvo {

viewSession::viewSession(std::shared_ptr<conn> k_, Executor ex) : k(std::move(k_)), events(std::move(ex), kEventCapacity) {}
viewSession::~viewSession() = default;

void viewSession::push(Bytes item) { events.trySend(std::move(item)); }

void viewSession::pushJSON(const std::string& json) {
  Bytes b;
  b.reserve(json.size() + 1);
  b.push_back('J');
  b.insert(b.end(), json.begin(), json.end());
  push(std::move(b));
}

std::string viewSession::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void viewSession::setEnded(std::string reason) {
  std::lock_guard lk(mu_);
  if (ended_.empty()) ended_ = std::move(reason);
}

viewer::viewer(App& app, Platform plat, viewerTiming t) : app_(app), plat_(std::move(plat)), t_(t) {}
viewer::~viewer() = default;

void viewer::setDownloads(std::string dir) {
  std::lock_guard lk(mu_);
  downloads_ = std::move(dir);
}

std::shared_ptr<viewSession> viewer::current() {
  std::lock_guard lk(mu_);
  return sess_;
}

namespace {
// Clears busy on every way out of connect.
struct busyGuard {
  std::mutex& mu;
  bool& busy;
  ~busyGuard() {
    std::lock_guard lk(mu);
    busy = false;
  }
};
}  // namespace

awaitable<Error> viewer::connect(std::string id, std::string pass) {
  std::string dir;
  {
    std::lock_guard lk(mu_);
    if (busy_ || sess_) co_return Error::of("already connecting or connected");
    busy_ = true;
    dir = downloads_;
  }
  busyGuard guard{mu_, busy_};
  if (id == app_.ID()) co_return Error::of("that is this PC's own ID");

  auto dialed = co_await app_.net->Dial(id, Clock::now() + t_.dial, nullptr);
  if (!dialed.ok()) co_return dialed.err;
  auto k = newConn(dialed.value);

  helloMsg hello{1, app_.Name(), app_.ID(), pass};
  co_await k->SendJSON(msgHello, encode(hello));

  k->stream().setReadDeadline(Clock::now() + t_.answer);
  auto first = co_await k->Read();
  if (!first.ok()) {
    k->Close(first.err);
    co_return Error::of("no answer from the other PC");
  }
  auto& f = first.value;
  if (f.kind == msgRefused) {
    k->Close(Error::none());
    co_return Error::of(std::string(f.body.begin(), f.body.end()));
  }
  if (f.kind != msgHelloOK) {
    k->Close(Error::none());
    co_return Error::of("unexpected answer");
  }
  k->stream().setReadDeadline(Clock::time_point{});
  auto ok = decode<helloOK>(std::span<const std::uint8_t>(f.body));  // an undecodable body leaves the fields zero

  // The session's tasks run where its connection lives, so reading,
  // writing and handling its messages stay on one thread.
  Executor ex = k->stream().executor();
  auto s = std::make_shared<viewSession>(k, ex);
  s->id = id;
  s->peerName = ok.value.Name;
  s->w = static_cast<int>(ok.value.W);
  s->h = static_cast<int>(ok.value.H);
  std::weak_ptr<viewSession> weak = s;
  s->files = std::make_shared<transfers>(dir.empty() ? downloadsDir() : dir, [weak](const transfer& t) {
    if (auto ss = weak.lock()) ss->pushJSON(compactJSON(nlohmann::json{{"t", "file"}, {"name", t.Name}, {"path", t.Path}}));
  });
  if (plat_.clipboard) s->clip = newClipSync(plat_.clipboard, clipSenderFor(k, msgClip), clipTiming{t_.clipPoll});
  {
    std::lock_guard lk(mu_);
    sess_ = s;
  }
  s->displays = static_cast<int>(ok.value.Displays);
  s->display = static_cast<int>(ok.value.Display);

  spawnDetached(ex, readLoop(s));
  spawnDetached(ex, pinger(k, t_.ping));
  if (s->clip) spawnDetached(ex, runClip(s->clip, k, [] { return true; }));
  co_return Error::none();
}

awaitable<void> viewer::readLoop(std::shared_ptr<viewSession> s) {
  auto& k = *s->k;
  for (;;) {
    k.stream().setReadDeadline(Clock::now() + t_.read);
    auto r = co_await k.Read();
    if (!r.ok()) {
      k.Close(r.err);
      break;
    }
    auto& f = r.value;
    if (s->files->Handle(f.kind, f.body)) continue;
    if (f.kind == msgTiles) {
      Bytes item;
      item.reserve(f.body.size() + 1);
      item.push_back('T');
      item.insert(item.end(), f.body.begin(), f.body.end());
      s->push(std::move(item));
    } else if (f.kind == msgFrameEnd) {
      s->push(Bytes{'E'});
    } else if (f.kind == msgBye) {
      s->setEnded("The other side ended the session");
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
    }
  }
  endSteps(s);
}

void viewer::endSteps(const std::shared_ptr<viewSession>& s) {
  s->files->CloseAll();
  std::string reason = "Disconnected";
  auto err = s->k->Err();
  if (err && !err.is(errKind::closed)) reason = "Disconnected: " + err.message();
  s->setEnded(reason);
  s->pushJSON(compactJSON(nlohmann::json{{"t", "end"}, {"reason", s->ended()}}));
  std::lock_guard lk(mu_);
  if (sess_ == s) sess_.reset();
}

awaitable<void> viewer::disconnect() {
  auto s = current();
  if (!s) co_return;
  s->setEnded("You ended the session");
  co_await s->k->Send(msgBye, std::string_view("viewer left"));
  co_await sleepOr(t_.byeLinger, s->k->Done());
  s->k->Close(Error::of("viewer left"));
}

}  // namespace yarvo
