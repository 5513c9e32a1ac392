#include "files/transfers.h"

#include <algorithm>
#include <set>

#include "files/disk.h"
#include "files/ids.h"
#include "proto/messages.h"

namespace yarvo {

namespace {
std::string lastElement(const std::string& path) {
  auto i = path.rfind(disk::kSep);
  return i == std::string::npos ? path : path.substr(i + 1);
}

// A peer racing us to the same name (or a second receive of it) makes the
// exclusive create fail; a few fresh searches settle it.
constexpr int kCreateTries = 5;

// Closes a file given up on and deletes what was written. Runs on the
// writer, after every write queued before it.
void closeAndRemove(const std::shared_ptr<openFile>& f, const std::string& path) {
  int fd = f->fd;
  f->fd = -1;
  disk::close(fd);
  disk::remove(path);
}
}  // namespace

openFile::~openFile() { disk::close(fd); }

nlohmann::json toJSON(const transfer& t, Clock::time_point now) {
  nlohmann::json j = {{"id", t.ID},     {"name", t.Name}, {"size", t.Size},
                      {"done", t.Done}, {"dir", t.Dir},   {"state", t.State}};
  if (!t.Path.empty()) j["path"] = t.Path;
  bool running = t.State == "sending" || t.State == "receiving";
  auto ran = now - t.started;
  // The first moments say little about the speed.
  bool known = now != Clock::time_point{} && t.started != Clock::time_point{};
  if (running && known && ran >= std::chrono::milliseconds(300)) {
    double secs = std::chrono::duration<double>(ran).count();
    auto rate = static_cast<std::int64_t>(static_cast<double>(t.Done) / secs);
    j["rate"] = rate;
    if (rate > 0 && t.Size > t.Done) j["left"] = (t.Size - t.Done + rate - 1) / rate;
  }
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
  std::lock_guard lk(*mu_);
  list_.push_back(std::move(t));
  if (list_.size() > kMaxTransfers)
    list_.erase(list_.begin(), list_.begin() + (list_.size() - kMaxTransfers));
}

void transfers::setState(const std::shared_ptr<transfer>& t, std::string state) {
  std::lock_guard lk(*mu_);
  t->State = std::move(state);
}

nlohmann::json transfers::Snapshot() {
  auto out = nlohmann::json::array();
  std::lock_guard lk(*mu_);
  auto now = Clock::now();
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) out.push_back(toJSON(**it, now));
  return out;
}

awaitable<bool> transfers::Handle(conn& k, std::uint8_t kind, std::span<const std::uint8_t> body) {
  switch (kind) {
    case msgFileStart:
      co_await onStart(k, body);
      co_return true;
    case msgFileData:
      if (body.size() >= 4) co_await onData(k, readID(body), body.subspan(4));
      co_return true;
    case msgFileEnd:
      if (body.size() >= 4) co_await onEnd(readID(body));
      co_return true;
    case msgFileAbort:
      if (body.size() >= 4) onAbort(readID(body));
      co_return true;
    case msgFileRefuse:
      if (body.size() >= 4) onRefuse(readID(body));
      co_return true;
    default:
      co_return false;
  }
}

std::shared_ptr<transfer> transfers::takeIn(std::uint32_t id) {
  std::lock_guard lk(*mu_);
  auto it = in_.find(id);
  if (it == in_.end()) return nullptr;
  auto t = std::move(it->second);
  in_.erase(it);
  return t;
}

void transfers::discard(const std::shared_ptr<transfer>& t, const char* state) {
  std::shared_ptr<openFile> f;
  {
    std::lock_guard lk(*mu_);
    t->State = state;
    f = std::move(t->f);
  }
  if (!f) return;
  f->dropped = true;
  writer_.postNow([f, path = t->Path] { closeAndRemove(f, path); });
}

awaitable<void> transfers::onStart(conn& k, std::span<const std::uint8_t> body) {
  auto fs = decode<fileStart>(body);
  if (fs.err) co_return;
  const std::uint32_t id = fs.value.ID;
  // A repeated ID would otherwise strand the earlier file half written.
  if (auto old = takeIn(id)) discard(old);

  bool full;
  {
    std::lock_guard lk(*mu_);
    full = in_.size() >= kMaxIncoming;
  }
  struct made {
    std::string path;
    int fd = -1;
  };
  auto m = std::make_shared<made>();
  Error err = Error::of("too many files at once", errKind::tooBig);
  if (!full) {
    err = co_await writer_.run([dir = dir_, name = safeName(fs.value.Name), m]() -> Error {
      // The folder may have been removed since the session began.
      disk::makeDirs(dir);
      Result<int> f{-1, Error::of("no attempt")};
      for (int i = 0; i < kCreateTries; ++i) {
        m->path = uniquePath(dir, name);
        f = disk::createNew(m->path);
        if (!disk::isExists(f.err)) break;
      }
      m->fd = f.value;
      return f.err;
    });
  }
  if (err) {
    // Only the sender can end its transfer, so tell it to; without an entry
    // here its chunks fall on the floor until it does.
    const auto idb = idBytes(id);
    co_await k.Send(msgFileRefuse, std::span<const std::uint8_t>(idb));
    co_return;
  }

  auto t = std::make_shared<transfer>();
  t->ID = id;
  t->Size = fs.value.Size;
  t->Dir = "in";
  t->at = Clock::now();
  t->started = t->at;
  t->Path = m->path;
  t->Name = lastElement(m->path);
  t->State = "receiving";
  t->f = std::make_shared<openFile>(m->fd);
  {
    std::lock_guard lk(*mu_);
    in_[id] = t;
  }
  add(t);
}

awaitable<void> transfers::onData(conn& k, std::uint32_t id, std::span<const std::uint8_t> data) {
  std::shared_ptr<transfer> t;
  std::shared_ptr<openFile> f;
  {
    std::lock_guard lk(*mu_);
    auto it = in_.find(id);
    if (it == in_.end()) co_return;
    t = it->second;
    f = t->f;
  }
  if (!f || f->dropped) {
    // The disk refused an earlier chunk: stop the sender too.
    takeIn(id);
    const auto idb = idBytes(id);
    co_await k.Send(msgFileRefuse, std::span<const std::uint8_t>(idb));
    co_return;
  }
  co_await writer_.post([mu = mu_, t, f, bytes = Bytes(data.begin(), data.end())] {
    if (f->dropped) return;
    auto w = disk::writeAll(f->fd, bytes);
    {
      std::lock_guard lk(*mu);
      t->Done += static_cast<std::int64_t>(w.value);
      if (!w.err) return;
      // A full disk must not end as "received" with a short file.
      t->State = "failed";
      f->dropped = true;
    }
    closeAndRemove(f, t->Path);
  });
}

awaitable<void> transfers::onEnd(std::uint32_t id) {
  auto t = takeIn(id);
  if (!t) co_return;
  std::shared_ptr<openFile> f;
  {
    std::lock_guard lk(*mu_);
    f = std::move(t->f);
  }
  if (!f) co_return;
  Error err = co_await writer_.run([f, path = t->Path]() -> Error {
    if (f->dropped) return Error::of("dropped");  // already failed and removed
    int fd = f->fd;
    f->fd = -1;
    // Close can be where a deferred write error finally shows up.
    if (auto e = disk::close(fd)) {
      disk::remove(path);
      return e;
    }
    return Error::none();
  });
  transfer copy;
  {
    std::lock_guard lk(*mu_);
    t->State = err ? "failed" : "received";
    copy = *t;
  }
  if (!err && onNew_) onNew_(copy);
}

void transfers::onAbort(std::uint32_t id) {
  if (auto t = takeIn(id)) discard(t);
}

std::vector<std::string> transfers::CloseAll() {
  std::vector<std::string> names;
  std::vector<std::pair<std::shared_ptr<openFile>, std::string>> open;
  std::deque<std::shared_ptr<Signal>> waiting;
  {
    std::lock_guard lk(*mu_);
    // Long transfers may have dropped out of the list while still running.
    std::vector<std::shared_ptr<transfer>> all(list_.begin(), list_.end());
    for (auto& [id, t] : in_) all.push_back(t);
    for (auto& [id, t] : out_) all.push_back(t);
    std::set<transfer*> seen;
    std::erase_if(all, [&seen](const auto& t) { return !seen.insert(t.get()).second; });
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->at < b->at; });
    for (auto& t : all) {
      if (t->State != "sending" && t->State != "receiving" && t->State != "queued") continue;
      t->State = "failed";
      names.push_back(t->Name);
    }
    for (auto& [id, t] : in_)
      if (t->f) open.emplace_back(std::move(t->f), t->Path);
    in_.clear();
    laneClosed_ = true;
    waiting.swap(laneWait_);
  }
  for (auto& w : waiting) w->fire();
  for (auto& o : open) {
    o.first->dropped = true;
    // Gone at once where the system allows deleting an open file; the
    // writer closes it after any write still running and removes it again.
    disk::remove(o.second);
    writer_.postNow([f = o.first, path = o.second] { closeAndRemove(f, path); });
  }
  return names;
}

}  // namespace yarvo
