#pragma once
// conn: a two-way stream of typed messages over one byte stream.
//
// On the wire each frame is a 1-byte kind, a 4-byte big-endian body length
// and the body (at most 16 MiB). Any number of tasks may send; one writer
// task (started by newConn) puts frames on the wire, taking from the high
// queue first so screen updates, input and control messages overtake bulk
// file data on the low queue. Small frames are batched and flushed only when
// both queues are empty, so a burst costs few system calls.
//
// Contract:
//  - Send/SendLow wait for room in their queue, never drop; they fail with
//    "connection closed" once the conn is closed (and never wait then).
//  - Exactly one task calls Read. Callers set read deadlines on stream()
//    themselves; conn sets the write deadline per frame and ends the
//    connection when a write stalls past it.
//  - Close may be called from any task, any number of times; the first
//    reason is kept in Err and Done fires. Frames still queued are dropped.
//    Whoever creates a conn closes it on every path out; dropping the last
//    reference closes it too.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "network/stream.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  std::uint8_t kind = 0;
  Bytes body;
};

inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kMaxBody = 16777216;  // 16 MiB, itself allowed
inline constexpr const char* kConnClosed = "connection closed";
inline constexpr const char* kTooBig = "message too big";

struct connTiming {
  // A peer that takes longer than this to accept one frame is gone.
  Clock::duration writeTimeout = std::chrono::seconds(30);
};

// The complete wire form of one frame: header and a copy of the body.
Bytes frame(std::uint8_t kind, std::span<const std::uint8_t> body);

class conn {
 public:
  struct core;  // shared with the writer task, which may outlive a Send
  conn(StreamPtr c, connTiming t);
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Queued on high. A body above 16 MiB is refused with "message too big":
  // the peer would refuse it and end the session.
  awaitable<Error> Send(std::uint8_t kind, std::span<const std::uint8_t> body);
  awaitable<Error> Send(std::uint8_t kind, std::string_view body);
  // Queued on low (file data): waits behind at most 8 frames.
  awaitable<Error> SendLow(std::uint8_t kind, std::span<const std::uint8_t> body);
  awaitable<Error> SendLow(std::uint8_t kind, std::string_view body);
  // Compact JSON on high.
  awaitable<Error> SendJSON(std::uint8_t kind, const nlohmann::json& rec);

  // The next frame, in a fresh buffer sized to its body. One reader task only.
  awaitable<Result<Frame>> Read();

  void Close(Error reason);
  Signal& Done();
  // The reason given to the first Close; meaningful once Done has fired.
  Error Err() const;
  Stream& stream();

 private:
  friend std::shared_ptr<conn> newConn(StreamPtr c, connTiming t);
  std::shared_ptr<core> k_;
};

// Wraps c and starts the writer task on c->executor().
std::shared_ptr<conn> newConn(StreamPtr c, connTiming t = {});

}  // namespace yarvo
