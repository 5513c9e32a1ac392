#pragma once
// An in-memory connected pair of streams for tests. Each direction holds at
// most `cap` bytes; a writer waits for the reader to make room, so a peer
// that stops reading stalls the other side the way TCP does. Closing one end
// lets the other read what was already sent and then see "EOF".
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "stream/stream.h"

namespace yarvo::test {

class memStream;
using memStreamPtr = std::shared_ptr<memStream>;

std::pair<memStreamPtr, memStreamPtr> memPipe(Executor ex, std::size_t cap = 1 << 20);

class memStream final : public Stream {
 public:
  struct dir;
  memStream(Executor ex, std::shared_ptr<dir> in, std::shared_ptr<dir> out, std::string name);
  ~memStream() override;

  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override;
  awaitable<Error> writeAll(asio::const_buffer buf) override;
  void close() override;
  void setReadDeadline(Clock::time_point t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_.store(t.time_since_epoch().count()); }
  std::string remoteAddr() const override { return name_; }
  Executor executor() override { return ex_; }

  // Calls of writeAll so far, and bytes the peer could read so far.
  int writeCalls() const { return writeCalls_.load(); }
  std::size_t bytesWritten() const { return bytesWritten_.load(); }
  // Bytes written here that the peer has not read yet.
  std::size_t unread() const;

 private:
  Executor ex_;
  std::shared_ptr<dir> in_, out_;
  std::string name_;
  std::atomic<Clock::rep> readDeadline_{0}, writeDeadline_{0};
  std::atomic<int> writeCalls_{0};
  std::atomic<std::size_t> bytesWritten_{0};
};

// Polls pred every millisecond until it holds or `limit` passes.
awaitable<bool> waitUntil(std::function<bool()> pred, Clock::duration limit = std::chrono::seconds(5));

}  // namespace yarvo::test
