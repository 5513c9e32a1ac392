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

}  // namespace

// Paces grabs, waits for the viewer's acknowledgement between updates,
// follows display requests and steers JPEG quality. The capturer belongs to
// this task alone; grabs run on the blocking pool.
awaitable<void> screenLoop(std::shared_ptr<hostSession> s, hostTiming t) {
  auto& k = *s->k;
  auto& cap = *s->cap;
  const auto& rules = t.rules;
  streamState st;
  auto lastStart = Clock::now() - std::chrono::seconds(1);

  while (!k.Done().fired()) {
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

    bool sharp = st.sharpDue(rules);
    int q = sharp ? rules.sharpQuality : s->quality.load();
    cap.quality = q;
    Rect before = cap.bounds();
    bool full = st.full || sharp;
    capturer* c = &cap;
    auto grabbed = co_await offload([c, full] { return c->grab(full); });
    if (!grabbed.ok()) {
      if (co_await sleepOr(t.grabRetry, k.Done())) break;
      st.full = true;
      continue;
    }
    if (!(cap.bounds() == before)) {
      s->publish(cap.bounds());
      if (!co_await sendScreen(*s)) break;
    }

    std::size_t size = 0;
    for (auto& r : grabbed.value) size += r.size();
    st.afterGrab(rules, size, q, sharp);
    if (grabbed.value.empty()) {
      st.full = false;
      continue;
    }

    auto sentAt = Clock::now();
    bool closed = false;
    for (auto& rec : grabbed.value) {
      if (co_await k.Send(msgTiles, std::span<const std::uint8_t>(rec))) {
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
    if (!s->refresh.load())
      s->quality.store(steerQuality(rules, q, s->quality.load(), size, Clock::now() - sentAt, sharp));
  }
}

}  // namespace yarvo
