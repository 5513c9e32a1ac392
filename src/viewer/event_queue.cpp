#include "viewer/event_queue.h"

namespace yarvo {

eventQueue::eventQueue(Executor ex, std::size_t capacity, std::size_t maxBytes)
    : cap_(capacity), maxBytes_(maxBytes), bell_(std::move(ex), 1), since_(Clock::now()) {}

bool eventQueue::fitsLocked(const pageEvent& item) const {
  return items_.size() < cap_ && item.weight() <= maxBytes_ - std::min(bytes_, maxBytes_);
}

eventQueue::pushed eventQueue::push(pageEvent item, bool mustStay) {
  const std::uint8_t tag = item.tag;
  pushed r;
  std::shared_ptr<page> p;
  {
    std::lock_guard lk(mu_);
    if (tag == 'T' && skipping_) return r;
    if (!fitsLocked(item)) {
      flushLocked(tag);
      r.flushed = true;
    }
    if (tag == 'T') {
      // The flush may have cut this tile's update, or the tile alone may be
      // larger than the whole queue: either way the update is incomplete.
      if (skipping_ || !fitsLocked(item)) {
        midFrame_ = skipping_ = true;
        return r;
      }
      midFrame_ = true;
    } else if (tag == 'E') {
      midFrame_ = skipping_ = false;
    }
    if (!fitsLocked(item) && !mustStay) return r;
    bytes_ += item.weight();
    items_.push_back(std::move(item));
    r.stored = true;
    p = page_;
  }
  ring(p);
  return r;
}

void eventQueue::flushLocked(std::uint8_t incoming) {
  std::deque<pageEvent> keep;
  std::size_t kept = 0;
  bool droppedEnd = false;
  for (auto& it : items_) {
    auto tag = it.tag;
    if (tag == 'T') continue;
    if (tag == 'E') {
      droppedEnd = true;
      continue;
    }
    kept += it.weight();
    keep.push_back(std::move(it));
  }
  // An incoming "E" closes the cut update itself.
  if (incoming != 'E' && midFrame_) skipping_ = true;
  // The host waits on the last end it sent only until it starts the next
  // update: once tiles come again (in progress or arriving) it is past it.
  if (droppedEnd && !midFrame_ && incoming != 'E' && incoming != 'T') {
    keep.push_back(pageEvent{'E', {}});
    kept += keep.back().weight();
  }
  items_.swap(keep);
  bytes_ = kept;
}

std::optional<pageEvent> eventQueue::popLocked() {
  if (items_.empty()) return std::nullopt;
  std::optional<pageEvent> out(std::move(items_.front()));
  items_.pop_front();
  bytes_ -= out->weight();
  return out;
}

std::optional<pageEvent> eventQueue::tryReceive() {
  std::lock_guard lk(mu_);
  return popLocked();
}

std::shared_ptr<eventQueue::page> eventQueue::attach(std::shared_ptr<page> p) {
  std::shared_ptr<page> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(page_, p);
    flushLocked(0);
  }
  if (old) old->stop.fire();
  ring(p);
  return old;
}

void eventQueue::detach(const std::shared_ptr<page>& p) {
  std::lock_guard lk(mu_);
  if (page_ != p) return;
  page_.reset();
  since_ = Clock::now();
}

std::optional<pageEvent> eventQueue::take(const page& p) {
  std::lock_guard lk(mu_);
  if (page_.get() != &p) return std::nullopt;
  return popLocked();
}

eventQueue::pageState eventQueue::state() const {
  std::lock_guard lk(mu_);
  return {page_ != nullptr, since_};
}

std::size_t eventQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

std::size_t eventQueue::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

void eventQueue::ring(const std::shared_ptr<page>& p) {
  bell_.trySend(1);
  if (p) p->bell.trySend(1);
}

awaitable<Received<pageEvent>> receiveFor(eventQueue& q, Clock::duration d) {
  const auto until = Clock::now() + d;
  for (;;) {
    if (auto v = q.tryReceive()) co_return Received<pageEvent>{Wake::item, std::move(v)};
    auto now = Clock::now();
    if (now >= until) co_return Received<pageEvent>{Wake::timeout, std::nullopt};
    auto r = co_await receiveFor(q.bell(), until - now);
    if (r.why == Wake::closed) co_return Received<pageEvent>{Wake::closed, std::nullopt};
  }
}

}  // namespace yarvo
