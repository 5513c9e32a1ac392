#include "files/transfers.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "files/disk.h"
#include "proto/messages.h"

namespace yarvo {

namespace {
std::array<std::uint8_t, 4> idBytes(std::uint32_t id) {
  return {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

std::uint32_t readID(std::span<const std::uint8_t> b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

std::string lastElement(const std::string& path) {
  auto i = path.rfind(disk::kSep);
  return i == std::string::npos ? path : path.substr(i + 1);
}

// A peer racing us to the same name (or a second receive of it) makes the
// exclusive create fail; a few fresh searches settle it.
constexpr int kCreateTries = 5;
}  // namespace

nlohmann::json toJSON(const transfer& t) {
  nlohmann::json j = {{"id", t.ID},     {"name", t.Name}, {"size", t.Size},
                      {"done", t.Done}, {"dir", t.Dir},   {"state", t.State}};
  if (!t.Path.empty()) j["path"] = t.Path;
  return j;
}

transfers::transfers(std::string dir, std::function<void(const transfer&)> onNew)
    : dir_(std::move(dir)), onNew_(std::move(onNew)) {}

transfers::~transfers() {
  // A session always calls CloseAll; this only keeps a forgotten one from
  // leaking descriptors and half-written files.
  CloseAll();
}

void transfers::add(std::shared_ptr<transfer> t) {
  std::lock_guard lk(mu_);
  list_.push_back(std::move(t));
  if (list_.size() > kMaxTransfers)
    list_.erase(list_.begin(), list_.begin() + (list_.size() - kMaxTransfers));
}

void transfers::setState(const std::shared_ptr<transfer>& t, std::string state) {
  std::lock_guard lk(mu_);
  t->State = std::move(state);
}

void transfers::finishOut(const std::shared_ptr<transfer>& t, const char* state) {
  std::lock_guard lk(mu_);
  if (t->State == "sending") t->State = state;
}

nlohmann::json transfers::Snapshot() {
  std::vector<transfer> copies;
  {
    std::lock_guard lk(mu_);
    copies.reserve(list_.size());
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) copies.push_back(**it);
  }
  auto out = nlohmann::json::array();
  for (auto& t : copies) out.push_back(toJSON(t));
  return out;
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
  const auto id = idBytes(t->ID);

  fileStart fs;
  fs.ID = t->ID;
  fs.Name = t->Name;
  fs.Size = size;
  if (auto err = co_await k.SendJSON(msgFileStart, encode(fs))) {
    finishOut(t, "failed");
    co_return err;
  }

  // One buffer for every chunk: the ID stays in front, the data follows.
  Bytes buf(4 + kChunkSize);
  std::memcpy(buf.data(), id.data(), 4);
  for (;;) {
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
      std::lock_guard lk(mu_);
      t->Done += static_cast<std::int64_t>(n);
    }
  }
  // Without the end the peer deletes what it got, so a close here is a failure.
  if (auto err = co_await k.SendLow(msgFileEnd, std::span<const std::uint8_t>(id))) {
    finishOut(t, "failed");
    co_return err;
  }
  finishOut(t, "sent");
  co_return Error::none();
}

bool transfers::Handle(std::uint8_t kind, std::span<const std::uint8_t> body) {
  switch (kind) {
    case msgFileStart:
      onStart(body);
      return true;
    case msgFileData:
      if (body.size() >= 4) onData(readID(body), body.subspan(4));
      return true;
    case msgFileEnd:
      if (body.size() >= 4) onEnd(readID(body));
      return true;
    case msgFileAbort:
      if (body.size() >= 4) onAbort(readID(body));
      return true;
    default:
      return false;
  }
}

void transfers::onStart(std::span<const std::uint8_t> body) {
  auto fs = decode<fileStart>(body);
  if (fs.err) return;

  auto t = std::make_shared<transfer>();
  t->ID = fs.value.ID;
  t->Size = fs.value.Size;
  t->Dir = "in";
  t->at = Clock::now();
  // The folder may have been removed since the session began.
  disk::makeDirs(dir_);
  auto name = safeName(fs.value.Name);
  Result<int> f{-1, Error::of("no attempt")};
  for (int i = 0; i < kCreateTries; ++i) {
    t->Path = uniquePath(dir_, name);
    f = disk::createNew(t->Path);
    if (!disk::isExists(f.err)) break;
  }
  t->Name = lastElement(t->Path);
  if (f.err) {
    // Nothing of ours is at that path; never point the UI at it.
    t->State = "failed";
    t->Path.clear();
  } else {
    t->State = "receiving";
    t->f = f.value;
  }

  std::shared_ptr<transfer> old;
  {
    std::lock_guard lk(mu_);
    if (auto it = in_.find(t->ID); it != in_.end()) old = it->second;
    in_[t->ID] = t;
  }
  // A repeated ID would otherwise strand the earlier file half written.
  if (old) discard(old);
  add(t);
}

std::shared_ptr<transfer> transfers::lookup(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = in_.find(id);
  if (it == in_.end() || it->second->f < 0) return nullptr;
  return it->second;
}

void transfers::discard(const std::shared_ptr<transfer>& t) {
  int f;
  {
    std::lock_guard lk(mu_);
    f = t->f;
    t->f = -1;
    t->State = "failed";
  }
  if (f >= 0) {
    disk::close(f);
    disk::remove(t->Path);
  }
}

void transfers::onData(std::uint32_t id, std::span<const std::uint8_t> data) {
  auto t = lookup(id);
  if (!t) return;
  auto w = disk::writeAll(t->f, data);
  {
    std::lock_guard lk(mu_);
    t->Done += static_cast<std::int64_t>(w.value);
  }
  if (!w.err) return;
  // A full disk must not end as "received" with a short file: drop the
  // partial file and let the rest of this transfer fall on the floor.
  {
    std::lock_guard lk(mu_);
    if (auto it = in_.find(id); it != in_.end() && it->second == t) in_.erase(it);
  }
  discard(t);
}

void transfers::onEnd(std::uint32_t id) {
  auto t = lookup(id);
  if (!t) return;
  {
    std::lock_guard lk(mu_);
    in_.erase(id);
  }
  int f;
  {
    std::lock_guard lk(mu_);
    f = t->f;
    t->f = -1;
  }
  if (auto err = disk::close(f)) {
    disk::remove(t->Path);
    setState(t, "failed");
    return;
  }
  transfer copy;
  {
    std::lock_guard lk(mu_);
    t->State = "received";
    copy = *t;
  }
  if (onNew_) onNew_(copy);
}

void transfers::onAbort(std::uint32_t id) {
  auto t = lookup(id);
  if (!t) return;
  {
    std::lock_guard lk(mu_);
    in_.erase(id);
  }
  discard(t);
}

void transfers::CloseAll() {
  std::vector<std::shared_ptr<transfer>> open;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, t] : in_) open.push_back(t);
    in_.clear();
    for (auto& t : list_)
      if (t->State == "sending" || t->State == "receiving") t->State = "failed";
  }
  for (auto& t : open) discard(t);
}

}  // namespace yarvo
