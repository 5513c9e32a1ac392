#include "viewer/event_queue.h"

namespace yarvo {

namespace {
std::uint8_t tagOf(const Bytes& item) { return item.empty() ? 0 : item[0]; }
}  // namespace

eventQueue::eventQueue(Executor ex, std::size_t capacity, std::size_t maxBytes)
    : cap_(capacity), maxBytes_(maxBytes), bell_(std::move(ex), 1), since_(Clock::now()) {}

bool eventQueue::fitsLocked(const Bytes& item) const {
  return items_.size() < cap_ && item.size() <= maxBytes_ - std::min(bytes_, maxBytes_);
}

eventQueue::pushed eventQueue::push(Bytes item, bool mustStay) {
  const std::uint8_t tag = tagOf(item);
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
    bytes_ += item.size();
    items_.push_back(std::move(item));
    r.stored = true;
    p = page_;
  }
  ring(p);
  return r;
}

void eventQueue::flushLocked(std::uint8_t incoming) {
  std::deque<Bytes> keep;
  std::size_t kept = 0;
  bool droppedEnd = false;
  for (auto& it : items_) {
    auto tag = tagOf(it);
    if (tag == 'T') continue;
    if (tag == 'E') {
      droppedEnd = true;
      continue;
    }
    kept += it.size();
    keep.push_back(std::move(it));
  }
  // An incoming "E" closes the cut update itself.
  if (incoming != 'E' && midFrame_) skipping_ = true;
  // The host waits on the last end it sent only until it starts the next
  // update: once tiles come again (in progress or arriving) it is past it.
  if (droppedEnd && !midFrame_ && incoming != 'E' && incoming != 'T') {
    keep.push_back(Bytes{'E'});
    kept += 1;
  }
  items_.swap(keep);
  bytes_ = kept;
}

std::optional<Bytes> eventQueue::popLocked() {
  if (items_.empty()) return std::nullopt;
  std::optional<Bytes> out(std::move(items_.front()));
  items_.pop_front();
  bytes_ -= out->size();
  return out;
}

std::optional<Bytes> eventQueue::tryReceive() {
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

std::optional<Bytes> eventQueue::take(const page& p) {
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

awaitable<Received<Bytes>> receiveFor(eventQueue& q, Clock::duration d) {
  const auto until = Clock::now() + d;
  for (;;) {
    if (auto v = q.tryReceive()) co_return Received<Bytes>{Wake::item, std::move(v)};
    auto now = Clock::now();
    if (now >= until) co_return Received<Bytes>{Wake::timeout, std::nullopt};
    auto r = co_await receiveFor(q.bell(), until - now);
    if (r.why == Wake::closed) co_return Received<Bytes>{Wake::closed, std::nullopt};
  }
}

}  // namespace yarvo
