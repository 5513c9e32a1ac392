// The sending half of the transfers: streaming an upload to the peer and
// stopping when the peer refuses it.
#include <algorithm>
#include <cstring>

#include "files/ids.h"
#include "files/transfers.h"
#include "proto/messages.h"

namespace yarvo {

void transfers::finishOut(const std::shared_ptr<transfer>& t, const char* state) {
  std::lock_guard lk(*mu_);
  if (t->State == "sending") t->State = state;
}

bool transfers::refusedOut(const std::shared_ptr<transfer>& t) {
  std::lock_guard lk(*mu_);
  return t->refused;
}

namespace {
bool cancelledOut(std::mutex& mu, const std::shared_ptr<transfer>& t) {
  std::lock_guard lk(mu);
  return t->cancelled;
}
}  // namespace

namespace {
Error cancelledErr() { return Error::of("The transfer was cancelled.", errKind::cancelled); }
}  // namespace

awaitable<bool> transfers::takeLane() {
  std::shared_ptr<Signal> turn;
  {
    std::lock_guard lk(*mu_);
    if (laneClosed_) co_return false;
    if (!laneBusy_) {
      laneBusy_ = true;
      co_return true;
    }
    turn = std::make_shared<Signal>(co_await asio::this_coro::executor);
    laneWait_.push_back(turn);
  }
  co_await turn->wait();
  std::lock_guard lk(*mu_);
  // Fired by CloseAll rather than handed the turn.
  co_return !laneClosed_;
}

void transfers::releaseLane() {
  std::shared_ptr<Signal> next;
  {
    std::lock_guard lk(*mu_);
    if (laneWait_.empty()) {
      laneBusy_ = false;
    } else {
      // The turn passes straight on: the lane stays busy.
      next = std::move(laneWait_.front());
      laneWait_.pop_front();
    }
  }
  if (next) next->fire();
}

awaitable<Error> transfers::Send(conn& k, std::string name, std::int64_t size, ChunkSource src) {
  auto t = std::make_shared<transfer>();
  t->ID = next_.fetch_add(1) + 1;
  t->Name = safeName(name);
  t->Size = size;
  t->Dir = "out";
  t->State = "queued";
  t->at = Clock::now();
  add(t);
  {
    std::lock_guard lk(*mu_);
    out_[t->ID] = t;
  }
  Error err;
  bool turn = co_await takeLane();
  bool go = false;
  {
    std::lock_guard lk(*mu_);
    // Cancelled while waiting, or the session ended (its end marked it failed).
    go = turn && t->State == "queued" && !t->cancelled;
    if (go) {
      t->State = "sending";
      t->started = Clock::now();
    } else if (t->State == "queued") {
      t->State = t->cancelled ? "cancelled" : "failed";
    }
  }
  if (go) {
    err = co_await stream(k, t, std::move(src));
  } else {
    err = t->cancelled ? cancelledErr() : Error::of(kConnClosed, errKind::closed);
  }
  if (turn) releaseLane();
  {
    std::lock_guard lk(*mu_);
    out_.erase(t->ID);
  }
  co_return err;
}

awaitable<Error> transfers::Cancel(conn& k, std::uint32_t id, std::string_view dir) {
  if (dir == "in") {
    auto t = takeIn(id);
    if (!t) co_return Error::of("That transfer is no longer running.");
    discard(t, "cancelled");
    const auto idb = idBytes(id);
    co_await k.Send(msgFileRefuse, std::span<const std::uint8_t>(idb));
    co_return Error::none();
  }
  std::lock_guard lk(*mu_);
  auto it = out_.find(id);
  if (it == out_.end() || (it->second->State != "queued" && it->second->State != "sending"))
    co_return Error::of("That transfer is no longer running.");
  // The sending task sees the flag at its next chunk and tells the peer.
  it->second->cancelled = true;
  co_return Error::none();
}

awaitable<Error> transfers::stream(conn& k, std::shared_ptr<transfer> t, ChunkSource src) {
  const auto id = idBytes(t->ID);
  const auto refused = [] { return Error::of(kFileRefused, errKind::refused); };

  fileStart fs;
  fs.ID = t->ID;
  fs.Name = t->Name;
  fs.Size = t->Size;
  if (auto err = co_await k.SendJSON(msgFileStart, encode(fs))) {
    finishOut(t, "failed");
    co_return err;
  }

  // One buffer for every chunk: the ID stays in front, the data follows.
  Bytes buf(4 + kChunkSize);
  std::memcpy(buf.data(), id.data(), 4);
  for (;;) {
    if (cancelledOut(*mu_, t)) {
      co_await k.SendLow(msgFileAbort, std::span<const std::uint8_t>(id));
      finishOut(t, "cancelled");
      co_return cancelledErr();
    }
    // A refusal stops the upload where it is: nothing more is read from it.
    if (refusedOut(t)) {
      finishOut(t, "failed");
      co_return refused();
    }
    auto r = co_await src();
    if (r.err) {
      co_await k.SendLow(msgFileAbort, std::span<const std::uint8_t>(id));
      finishOut(t, "failed");
      co_return r.err;
    }
    if (r.value.empty()) break;
    // The source should hand at most one chunk per read; a larger read is
    // split so no message ever exceeds what a receiver accepts.
    std::span<const std::uint8_t> rest(r.value);
    while (!rest.empty()) {
      auto n = std::min(rest.size(), kChunkSize);
      std::memcpy(buf.data() + 4, rest.data(), n);
      if (auto err = co_await k.SendLow(msgFileData, std::span<const std::uint8_t>(buf.data(), 4 + n))) {
        finishOut(t, "failed");
        co_return err;
      }
      rest = rest.subspan(n);
      std::lock_guard lk(*mu_);
      t->Done += static_cast<std::int64_t>(n);
    }
  }
  if (refusedOut(t)) {
    finishOut(t, "failed");
    co_return refused();
  }
  // Without the end the peer deletes what it got, so a close here is a failure.
  if (auto err = co_await k.SendLow(msgFileEnd, std::span<const std::uint8_t>(id))) {
    finishOut(t, "failed");
    co_return err;
  }
  finishOut(t, "sent");
  co_return Error::none();
}

void transfers::onRefuse(std::uint32_t id) {
  std::lock_guard lk(*mu_);
  if (auto it = out_.find(id); it != out_.end()) it->second->refused = true;
}

}  // namespace yarvo
