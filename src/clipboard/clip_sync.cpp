#include "clipboard/clip_sync.h"

namespace yarvo {

clipSync::clipSync(std::shared_ptr<localClipboard> cb, clipSender send, clipTiming timing)
    : cb_(std::move(cb)), send_(std::move(send)), timing_(timing) {}

std::shared_ptr<clipSync> newClipSync(std::shared_ptr<localClipboard> cb, clipSender send, clipTiming timing) {
  return std::make_shared<clipSync>(std::move(cb), std::move(send), timing);
}

awaitable<void> clipSync::run(Signal& done, std::function<bool()> enabled) {
  auto self = shared_from_this();
  Signal* stop = &done;
  // Whatever is on the clipboard when the session starts stays private.
  // Jobs for offload capture only raw pointers into this frame (which keeps
  // self alive): GCC 12 destroys the job's copy inside offload twice, which
  // a shared_ptr or string capture does not survive.
  clipSync* me = this;
  co_await offload([me] {
    std::lock_guard lk(me->mu_);
    me->seq_ = me->cb_->seq();
  });
  for (;;) {
    if (co_await sleepOr(timing_.poll, *stop)) co_return;
    std::uint32_t taken;
    {
      // A write from the peer holds the lock for a whole clipboard write;
      // rather than stall an I/O thread behind it, look again next tick.
      std::unique_lock lk(mu_, std::try_to_lock);
      if (!lk.owns_lock()) continue;
      taken = cb_->seq();
      if (taken == seq_) continue;
      seq_ = taken;
    }
    if (!enabled()) continue;
    auto text = co_await offload([me] { return me->cb_->readClip(); });
    if (!text || text->empty() || text->size() > maxClipBytes) continue;
    {
      std::lock_guard lk(mu_);
      // The peer's text was written while we read: it is the newer copy and
      // is what this clipboard shows now, so what we read must not go out
      // and overwrite it on the other side.
      if (seq_ != taken) continue;
      if (*text == text_) continue;
      text_ = *text;
    }
    if (stop->fired()) co_return;
    auto sending = send_(std::move(*text));
    if (auto err = co_await std::move(sending)) co_return;
  }
}

awaitable<void> clipSync::recv(std::string body) {
  if (body.empty() || body.size() > maxClipBytes) co_return;
  auto self = shared_from_this();
  // Raw pointers only, for the reason given in run().
  clipSync* me = this;
  const std::string* text = &body;
  co_await offload([me, text] { me->writeFromPeer(*text); });
}

awaitable<void> clipSync::recv(std::span<const std::uint8_t> body) {
  return recv(std::string(body.begin(), body.end()));
}

void clipSync::writeFromPeer(const std::string& body) {
  std::lock_guard lk(mu_);
  if (body == text_) return;
  if (!cb_->writeClip(body)) return;
  text_ = body;
  seq_ = cb_->seq();
}

}  // namespace yarvo
