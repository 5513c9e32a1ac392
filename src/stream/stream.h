#pragma once
// The byte stream every transport hands out, and the listener that accepts
// them: plain TCP (tcp.h), the in-memory pair (mem_pipe.h), the overlay
// node's streams, yamux streams and the relay's WebSocket all fit behind
// these two interfaces, so the message connection never knows which it has.
//
// Contract:
//  - One task reads and one task writes at a time; close() may be called from
//    any thread, any number of times, and wakes both.
//  - A deadline that passes while an operation is pending ends the stream:
//    the operation fails with "i/o timeout" and the stream is closed, because
//    every caller of ours treats a passed deadline as the end of the
//    connection. A zero time_point means no deadline.
//  - After close() every operation fails at once.
#include <memory>
#include <span>
#include <string>

#include "task/error.h"
#include "task/task.h"

namespace yarvo {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into buf; an error at end of stream ("EOF").
  virtual awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) = 0;
  // Writes every byte or fails.
  virtual awaitable<Error> writeAll(asio::const_buffer buf) = 0;
  // Writes several buffers as one, in order. A stream that cannot gather
  // gets them joined into one buffer first, so it still sees one write.
  virtual awaitable<Error> writeAllv(std::span<const asio::const_buffer> bufs);
  virtual void close() = 0;
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  // "ip:port" of the other end, as it was when the stream opened.
  virtual std::string remoteAddr() const = 0;
  virtual Executor executor() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual awaitable<Result<StreamPtr>> accept() = 0;
  virtual void close() = 0;
  // "ip:port" actually bound (the port filled in when 0 was asked for).
  virtual std::string addr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// The end-of-stream error text, so readers can tell a clean end from a fault.
inline constexpr const char* kEOF = "EOF";
inline constexpr const char* kTimeout = "i/o timeout";

// Reads exactly buf.size() bytes. A stream that ends part way gives
// "unexpected EOF"; one that ends before the first byte gives "EOF".
awaitable<Error> readFull(Stream& s, asio::mutable_buffer buf);

}  // namespace yarvo
