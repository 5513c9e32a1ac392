// "/pws": one phone's screen session.
#include "phone/session.h"

#include <boost/beast/websocket.hpp>

#include <array>

#include "capture/capturer.h"
#include "input/worker.h"
#include "log/log.h"
#include "phone/phone.h"
#include "platform/shell.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "routes/page_socket.h"

namespace yarvo {

namespace websocket = beast::websocket;
using wsStream = websocket::stream<beast::tcp_stream&>;

namespace {

awaitable<bool> writeText(wsStream& ws, const nlohmann::json& v) {
  std::string text = compactJSON(v);
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), useAwait);
  (void)n;
  co_return !ec;
}

// Takes the phone's messages until a read fails; then ends the session.
awaitable<void> phoneReader(std::shared_ptr<phoneMode> pm, std::shared_ptr<phoneSess> s, wsStream* ws,
                            Signal* readerDone) {
  pageMessages in(*ws);
  while (auto got = co_await in.next()) {
    if (got->ack) {
      s->ack.trySend(1);
      continue;
    }
    auto m = decodeInput(got->text);
    if (!m.ok()) continue;
    if (m.value.T == "disp") {
      // Allowed whatever the control switch says, and no input.
      if (m.value.D >= 0 && m.value.D < s->published().displays) {
        s->wantDisp.store(m.value.D);
        s->ring();
      }
      continue;
    }
    bool allowed = pm->controlOn();
    if (auto* n = pm->deps().inputs) n->fetch_add(1);
    if (allowed && s->input)
      s->input->post(inputEvent{m.value.T, m.value.X, m.value.Y, m.value.B, m.value.D, m.value.Code,
                                s->published().bounds});
  }
  s->stop();
  readerDone->fire();
}

awaitable<bool> sendSize(wsStream& ws, phoneSess& s, capturer& cap) {
  capturer* c = &cap;
  int displays = co_await offload([c] { return c->displayCount(); });
  s.publish(cap.bounds(), displays);
  co_return co_await writeText(ws, {{"t", "size"},
                                    {"w", cap.bounds().width()},
                                    {"h", cap.bounds().height()},
                                    {"displays", displays},
                                    {"display", cap.display}});
}

// Grabs, sends and paces the screen: one update in flight at a time, the
// next grab after the phone's "ack" (or the ack wait) and at least `pace`
// after the last. Following the screen's change signal, an idle stream
// sleeps until something changes instead of grabbing an unchanged screen.
awaitable<void> phoneStream(std::shared_ptr<phoneSess> s, wsStream* wsp, phoneTiming t) {
  wsStream& ws = *wsp;
  capturer& cap = *s->cap;
  cap.room = 1;  // the "T" goes in front of each record without a copy
  int w = cap.bounds().width(), h = cap.bounds().height();
  int quality = 60;
  bool full = true, infoDue = false;
  auto lastGrab = Clock::now() - std::chrono::seconds(1);
  auto lastLook = lastGrab;

  auto bell = std::make_shared<Channel<char>>(co_await asio::this_coro::executor, 1);
  s->setBell(bell);
  capturer* c = &cap;
  bool watching = co_await offload([c, bell] { return c->follow([bell] { bell->trySend(1); }); });

  while (!s->done.fired()) {
    if (watching) {
      bool stopped = false;
      for (;;) {
        auto now = Clock::now();
        if (full || s->wantDisp.load() >= 0 || cap.changesWaiting() || now - lastLook >= t.screenCheck) break;
        auto r = co_await receiveOrFor(*bell, s->done, lastLook + t.screenCheck - now);
        if (r.why == Wake::stopped || r.why == Wake::closed) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    auto since = Clock::now() - lastGrab;
    if (since < t.pace && co_await sleepOr(t.pace - since, s->done)) break;
    lastGrab = Clock::now();

    int want = s->wantDisp.exchange(-1);
    if (want >= 0 && want != cap.display) {
      int count = co_await offload([c] { return c->displayCount(); });
      if (want < count) {
        cap.display = want;
        co_await offload([c] { c->reset(); });
        full = true;
        infoDue = true;
      }
    }

    cap.quality = quality;
    Rect before = cap.bounds();
    bool everything = !watching || full || lastGrab - lastLook >= t.screenCheck - t.screenCheck / 4;
    auto where = everything ? capturer::look::everything : capturer::look::signalled;
    auto grabbed = co_await offload([c, f = full, where] { return c->grab(f, where); });
    if (!grabbed.ok()) {
      if (co_await sleepOr(t.grabRetry, s->done)) break;
      full = true;
      continue;
    }
    if (everything) lastLook = lastGrab;
    if (cap.bounds().width() != w || cap.bounds().height() != h || infoDue) {
      if (!co_await sendSize(ws, *s, cap)) break;
      w = cap.bounds().width();
      h = cap.bounds().height();
      infoDue = false;
    } else if (!(cap.bounds() == before)) {
      s->publish(cap.bounds(), s->published().displays);
    }
    if (grabbed.value.empty()) {
      full = false;
      continue;
    }

    auto sentAt = Clock::now();
    std::size_t bytes = 0;
    bool failed = false;
    ws.binary(true);
    for (auto& rec : grabbed.value) {
      rec[0] = 'T';
      bytes += rec.size();
      auto [ec, n] = co_await ws.async_write(asio::buffer(rec), useAwait);
      (void)n;
      if (ec) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    static const char end = 'E';
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(&end, 1), useAwait); ec) break;

    auto r = co_await receiveOrFor(s->ack, s->done, t.ackWait);
    if (r.why == Wake::timeout) {
      full = true;
      continue;
    }
    if (r.why != Wake::item) break;
    full = false;
    quality = phoneQuality(quality, bytes, Clock::now() - sentAt);
  }
  s->setBell(nullptr);
  if (watching) co_await offload([c] { c->unfollow(); });
}

}  // namespace

awaitable<void> runPhoneSession(std::shared_ptr<phoneMode> pm, std::shared_ptr<phoneSess> s,
                                beast::tcp_stream* stream, http::request<http::empty_body> req) {
  wsStream ws(*stream);
  limitPageSocket(ws);
  auto [aec] = co_await ws.async_accept(req, useAwait);
  if (aec) {
    pm->clearSess(s);
    co_return;
  }
  logf("phone session from {}", s->ip);
  pm->deps().notify("Yarvo: phone connected", "A phone (" + s->ip + ") is now controlling this PC.");

  auto ex = co_await asio::this_coro::executor;
  if (pm->platform().input) {
    phoneMode* p = pm.get();
    s->input = std::make_shared<inputWorker>(*pm->platform().input, [p] { return p->controlOn(); });
  }
  Signal readerDone(ex);
  spawnDetached(ex, phoneReader(pm, s, &ws, &readerDone));

  capturer* c = s->cap.get();
  int displays = co_await offload([c] { return c->displayCount(); });
  s->publish(c->bounds(), displays);
  nlohmann::json hello = {{"t", "hello"},          {"w", c->bounds().width()},  {"h", c->bounds().height()},
                          {"name", pm->deps().name()}, {"displays", displays}, {"display", c->display},
                          {"control", pm->controlOn()}, {"os", platformName()}};
  if (co_await writeText(ws, hello)) co_await phoneStream(s, &ws, pm->timing());

  pm->clearSess(s);
  (void)co_await ws.async_close(websocket::close_code::normal, useAwait);
  if (!readerDone.fired()) {
    // A phone that never answers the close must not keep the reader waiting.
    error_code ignored;
    stream->socket().close(ignored);
  }
  co_await readerDone.wait();
  // Keys and buttons the phone still holds go up, whatever ended it.
  if (s->input) co_await s->input->finish();
  pm->deps().notify("Yarvo: phone disconnected", "The phone is no longer controlling this PC.");
  logf("phone session ended ({})", s->ip);
}

awaitable<bool> phoneMode::pws(phoneReq& r) {
  running_++;
  struct leave {
    std::atomic<int>& n;
    ~leave() { n--; }
  } counted{running_};
  http::request_header<> req = r.p.get().base();
  reqTarget t = splitTarget(req.target());
  if (!checkToken(t.get("t")))
    co_return co_await sendReply(r.s, plainReply(http::status::forbidden, "forbidden", req), false);
  // Another site's page must not get this PC's screen, even with the token:
  // browsers always send the Origin on a socket.
  if (foreignOrigin(req))
    co_return co_await sendReply(r.s, plainReply(http::status::forbidden, "forbidden", req), false);
  if (!plat_.screen) co_return co_await sendReply(r.s, plainReply(http::status::conflict, "no screen", req), false);
  if (!websocket::is_upgrade(r.p.get())) {
    // A plain request is how a page learns why its socket was refused; it
    // never becomes a session of its own.
    bool busy = false;
    {
      std::lock_guard lk(mu_);
      busy = sess_ != nullptr;
    }
    if (busy)
      co_return co_await sendReply(r.s, plainReply(http::status::conflict, "another phone is connected", req), false);
    co_return co_await sendReply(r.s, plainReply(http::status::bad_request, "not a WebSocket request", req), false);
  }

  auto s = std::make_shared<phoneSess>(co_await asio::this_coro::executor, reqIP(r.remote));
  bool busy = false;
  {
    std::lock_guard lk(mu_);
    busy = sess_ != nullptr;
    if (!busy) sess_ = s;
  }
  // Not the first phone's business: answered here, it never notices.
  if (busy)
    co_return co_await sendReply(r.s, plainReply(http::status::conflict, "another phone is connected", req), false);
  Screen* screen = plat_.screen;
  s->cap = co_await offload([screen] { return newCapturer(*screen, 0); });
  r.hijack();
  co_await runPhoneSession(shared_from_this(), s, &r.s, r.p.get());
  co_return false;
}

}  // namespace yarvo
