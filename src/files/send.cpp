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

awaitable<Error> transfers::Send(conn& k, std::string name, std::int64_t size, ChunkSource src) {
  auto t = std::make_shared<transfer>();
  t->ID = next_.fetch_add(1) + 1;
  t->Name = safeName(name);
  t->Size = size;
  t->Dir = "out";
  t->State = "sending";
  t->at = Clock::now();
  add(t);
  {
    std::lock_guard lk(*mu_);
    out_[t->ID] = t;
  }
  Error err = co_await stream(k, t, std::move(src));
  {
    std::lock_guard lk(*mu_);
    out_.erase(t->ID);
  }
  co_return err;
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
