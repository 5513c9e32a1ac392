#include <algorithm>

#include "capture/capturer.h"
#include "host/host.h"
#include "proto/conn.h"
#include "proto/messages.h"

namespace yarvo {

namespace {

awaitable<bool> sendScreen(hostSession& s) {
  capturer* cap = s.cap.get();
  auto info = co_await offload([cap] { return cap->screenInfo(""); });
  helloOK m{info.W, info.H, "", info.Displays, info.Display};
  co_return !(co_await s.k->SendJSON(msgScreen, encode(m)));
}

// Something for the next cycle to do at once.
bool cycleDue(hostSession& s, capturer& cap, const streamState& st, const hostTiming& t, Clock::time_point lastLook) {
  return st.full || st.sharpDue(t.rules) || s.refresh.load() || s.wantDisp.load() != cap.display ||
         cap.changesWaiting() || Clock::now() - lastLook >= t.screenCheck;
}

// The wait of an idle stream that follows the change signal: until the
// screen changes, the viewer asks for a display or a refresh, the whole
// display is due for a look, or a waiting sharp refresh falls due. The
// viewer's requests ring the same bell as the screen's changes. False when
// the connection closed.
awaitable<bool> idleWait(hostSession& s, capturer& cap, streamState& st, const hostTiming& t,
                         Clock::time_point lastStart, Clock::time_point lastLook, Channel<char>& changed) {
  const idleSpan span{std::max(Clock::now(), lastStart + t.pace), t.pace};
  const int quiet0 = st.quiet;
  const auto sharpAt = span.sharpAt(t.rules, st.degraded, quiet0);
  for (;;) {
    auto now = Clock::now();
    st.quiet = quiet0 + span.quietBy(now);
    if (s.k->Done().fired()) co_return false;
    if (cycleDue(s, cap, st, t, lastLook)) co_return true;
    auto until = std::min({lastLook + t.screenCheck, sharpAt, now + t.pace});
    // A wake whose change an earlier grab already took just loops.
    auto r = co_await receiveOrFor(changed, s.k->Done(), std::max(until - now, Clock::duration::zero()));
    if (r.why == Wake::stopped || r.why == Wake::closed) co_return false;
  }
}

}  // namespace

// Paces grabs, waits for the viewer's acknowledgement between updates,
// follows display requests and steers JPEG quality. Where the screen has a
// change signal, an idle stream sleeps until something changes instead of
// grabbing an unchanged screen at the pace. The capturer belongs to this
// task alone; grabs run on the blocking pool.
awaitable<void> screenLoop(std::shared_ptr<hostSession> s, hostTiming t) {
  auto& k = *s->k;
  auto& cap = *s->cap;
  // Records come with room for the frame header and go out as they are.
  cap.room = kFrameHeader;
  const auto& rules = t.rules;
  streamState st;
  auto lastStart = Clock::now() - std::chrono::seconds(1);
  auto lastLook = lastStart;  // the last grab that hashed every tile

  // The backend wakes us from its own thread, and the viewer's requests from
  // the session's; one waiting wake is enough.
  auto changed = std::make_shared<Channel<char>>(co_await asio::this_coro::executor, 1);
  s->setBell(changed);
  bool watching = false;
  if (!t.pollScreen) {
    capturer* c = &cap;
    watching = co_await offload([c, changed] { return c->follow([changed] { changed->trySend(1); }); });
  }

  while (!k.Done().fired()) {
    if (watching && !co_await idleWait(*s, cap, st, t, lastStart, lastLook, *changed)) break;
    auto since = Clock::now() - lastStart;
    if (since < t.pace && co_await sleepOr(t.pace - since, k.Done())) break;
    lastStart = Clock::now();
    // The viewer lost (or never drew) part of the picture: send all of it.
    if (s->refresh.exchange(false)) {
      st.full = true;
      // Nothing is in flight now: a waiting token is a late ack or the
      // refresh's own wake-up, and must not end the full update's wait.
      while (s->ack->tryReceive()) {
      }
    }

    int want = s->wantDisp.load();
    if (want != cap.display) {
      capturer* c = &cap;
      int count = want < 0 ? 0 : co_await offload([c] { return c->displayCount(); });
      if (want >= 0 && want < count) {
        cap.display = want;
        co_await offload([c] { c->reset(); });
        s->publish(cap.bounds());
        if (!co_await sendScreen(*s)) break;
        st.full = true;
      } else {
        // A request outside the displays falls back to the current one.
        int expected = want;
        s->wantDisp.compare_exchange_strong(expected, cap.display);
      }
    }

    // Sharp and Fast are the viewer's fixed choices; only Auto is steered
    // and gets the sharp refresh after a degraded burst.
    const auto mode = static_cast<qualityMode>(s->mode.load());
    const bool steered = mode == qualityMode::autoQ;
    bool sharp = steered && st.sharpDue(rules);
    int q = mode == qualityMode::sharp  ? kSharpQuality
            : mode == qualityMode::fast ? kFastQuality
            : sharp                     ? rules.sharpQuality
                                        : s->quality.load();
    cap.quality = q;
    Rect before = cap.bounds();
    bool full = st.full || sharp;
    // Following the signal, only the tiles it named are hashed, except when
    // the whole display is due for a look. A cycle that runs anyway takes
    // the look along once it is near due: a look of its own would start a
    // cycle that holds the next change back by up to a pace, and while
    // changes come, one of them is always near.
    bool everything = !watching || full || lastStart - lastLook >= t.screenCheck - t.screenCheck / 4;
    auto where = everything ? capturer::look::everything : capturer::look::signalled;
    capturer* c = &cap;
    auto grabbed = co_await offload([c, full, where] { return c->grab(full, where); });
    if (!grabbed.ok()) {
      if (co_await sleepOr(t.grabRetry, k.Done())) break;
      st.full = true;
      continue;
    }
    if (everything) lastLook = lastStart;
    if (!(cap.bounds() == before)) {
      s->publish(cap.bounds());
      if (!co_await sendScreen(*s)) break;
    }

    std::size_t size = 0;
    for (auto& r : grabbed.value) size += r.size() - kFrameHeader;
    st.afterGrab(rules, size, q, sharp);
    // A fixed choice is what the viewer wants to see: no sharp refresh is owed.
    if (!steered) st.degraded = false;
    if (grabbed.value.empty()) {
      st.full = false;
      continue;
    }

    auto sentAt = Clock::now();
    bool closed = false;
    for (auto& rec : grabbed.value) {
      if (co_await k.SendFramed(msgTiles, std::move(rec))) {
        closed = true;
        break;
      }
    }
    if (closed || co_await k.Send(msgFrameEnd, std::string_view{})) break;

    auto r = co_await receiveOrFor(*s->ack, k.Done(), t.ackWait);
    if (r.why == Wake::timeout) {
      st.full = true;
      continue;
    }
    if (r.why != Wake::item) break;
    st.full = false;
    // A refresh that ended the wait says nothing about the round trip.
    if (steered && !s->refresh.load())
      s->quality.store(steerQuality(rules, q, s->quality.load(), size, Clock::now() - sentAt, sharp));
  }
  s->setBell(nullptr);
  // Joining the backend's watch thread may block.
  if (watching) {
    capturer* c = &cap;
    co_await offload([c] { c->unfollow(); });
  }
}

}  // namespace yarvo
