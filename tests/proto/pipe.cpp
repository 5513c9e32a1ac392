#include "pipe.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace yarvo::test {

struct memStream::dir {
  dir(Executor ex, std::size_t c) : cap(c), dataReady(ex, 1), roomReady(ex, 1) {}
  std::mutex mu;
  std::deque<std::uint8_t> data;
  std::size_t cap;
  bool writerClosed = false;  // the reader sees EOF once data is drained
  bool readerClosed = false;  // the writer's writes fail
  // One-slot nudges: one reader and one writer per direction.
  Channel<char> dataReady, roomReady;
};

namespace {

constexpr const char* kClosedUse = "use of closed network connection";

// Waits for a nudge until the deadline (0: none). False on time-out.
awaitable<bool> waitNudge(Channel<char>& ch, Clock::rep dl) {
  auto d = std::chrono::hours(1) + Clock::duration(0);
  if (dl != 0) d = Clock::time_point(Clock::duration(dl)) - Clock::now();
  if (d <= Clock::duration(0)) co_return false;
  auto r = co_await receiveFor(ch, d);
  co_return r.why != Wake::timeout;
}

}  // namespace

std::pair<memStreamPtr, memStreamPtr> memPipe(Executor ex, std::size_t cap) {
  auto ab = std::make_shared<memStream::dir>(ex, cap);
  auto ba = std::make_shared<memStream::dir>(ex, cap);
  return {std::make_shared<memStream>(ex, ba, ab, "mem:a"), std::make_shared<memStream>(ex, ab, ba, "mem:b")};
}

memStream::memStream(Executor ex, std::shared_ptr<dir> in, std::shared_ptr<dir> out, std::string name)
    : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), name_(std::move(name)) {}

memStream::~memStream() { close(); }

std::size_t memStream::unread() const {
  std::lock_guard lk(out_->mu);
  return out_->data.size();
}

awaitable<Result<std::size_t>> memStream::readSome(asio::mutable_buffer buf) {
  for (;;) {
    {
      std::unique_lock lk(in_->mu);
      if (in_->readerClosed) co_return Result<std::size_t>{0, Error::of(kClosedUse, errKind::closed)};
      if (!in_->data.empty()) {
        std::size_t n = std::min(buf.size(), in_->data.size());
        auto* p = static_cast<std::uint8_t*>(buf.data());
        std::copy_n(in_->data.begin(), n, p);
        in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
        lk.unlock();
        in_->roomReady.trySend(0);
        co_return Result<std::size_t>{n, Error::none()};
      }
      if (in_->writerClosed) co_return Result<std::size_t>{0, Error::of(kEOF, errKind::eof)};
    }
    if (!co_await waitNudge(in_->dataReady, readDeadline_.load())) {
      close();
      co_return Result<std::size_t>{0, Error::of(kTimeout, errKind::timeout)};
    }
  }
}

awaitable<Error> memStream::writeAll(asio::const_buffer buf) {
  ++writeCalls_;
  auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    std::size_t n = 0;
    {
      std::lock_guard lk(out_->mu);
      if (out_->writerClosed) co_return Error::of(kClosedUse, errKind::closed);
      if (out_->readerClosed) co_return Error::of("broken pipe");
      n = std::min(left, out_->cap - std::min(out_->cap, out_->data.size()));
      out_->data.insert(out_->data.end(), p, p + n);
    }
    if (n > 0) {
      bytesWritten_ += n;
      p += n;
      left -= n;
      out_->dataReady.trySend(0);
      continue;
    }
    if (!co_await waitNudge(out_->roomReady, writeDeadline_.load())) {
      close();
      co_return Error::of(kTimeout, errKind::timeout);
    }
  }
  co_return Error::none();
}

void memStream::close() {
  {
    std::lock_guard lk(out_->mu);
    out_->writerClosed = true;
  }
  {
    std::lock_guard lk(in_->mu);
    in_->readerClosed = true;
    in_->data.clear();
  }
  // Wake our own waiters and the peer's.
  for (auto* d : {in_.get(), out_.get()}) {
    d->dataReady.trySend(0);
    d->roomReady.trySend(0);
  }
}

awaitable<bool> waitUntil(std::function<bool()> pred, Clock::duration limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) co_return false;
    co_await sleepFor(std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace yarvo::test
