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
//  - Memory follows what the peer has earned: a conn made with
//    connSize::small reads through a 4 KiB buffer and stages at most 4 KiB
//    of small frames until Admit(), which the reading task calls once the
//    peer is let in. A body is never reserved from its announced length: its
//    buffer grows as its bytes arrive, so a peer that announces 16 MiB and
//    sends one byte holds a first step (4 KiB before Admit, 64 KiB after).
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

#include "stream/stream.h"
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
inline constexpr const char* kUnexpected = "unexpected message";

// small: for a peer not yet admitted (thousands may sit idle at once);
// full: the 256 KiB buffers a session's screen updates and file data need.
enum class connSize { small, full };

struct connTiming {
  // A peer that takes longer than this to accept one frame is gone.
  Clock::duration writeTimeout = std::chrono::seconds(30);
};

// The complete wire form of one frame: header and a copy of the body.
Bytes frame(std::uint8_t kind, std::span<const std::uint8_t> body);

class conn {
 public:
  struct core;  // shared with the writer task, which may outlive a Send
  conn(StreamPtr c, connTiming t, connSize size);
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Queued on high. A body above 16 MiB is refused with "message too big":
  // the peer would refuse it and end the session.
  awaitable<Error> Send(std::uint8_t kind, std::span<const std::uint8_t> body);
  awaitable<Error> Send(std::uint8_t kind, std::string_view body);
  // Queued on high without a copy: `framed` holds kFrameHeader bytes of
  // room and then the body; the header is written into the room and the
  // buffer itself becomes the frame. Large records (tiles) go this way.
  awaitable<Error> SendFramed(std::uint8_t kind, Bytes framed);
  // Queued on low (file data): waits behind at most 8 frames.
  awaitable<Error> SendLow(std::uint8_t kind, std::span<const std::uint8_t> body);
  awaitable<Error> SendLow(std::uint8_t kind, std::string_view body);
  // Compact JSON on high.
  awaitable<Error> SendJSON(std::uint8_t kind, const nlohmann::json& rec);

  // The next frame, in a fresh buffer sized to its body. One reader task only.
  awaitable<Result<Frame>> Read();
  // The same, but the header decides first: a kind other than wantKind
  // (when wantKind >= 0) fails with "unexpected message" (errKind::refused),
  // a length above maxBody with "message too big" (errKind::tooBig), both
  // without reading the body. The stream is then inside a frame, so the
  // caller's next step is Close.
  awaitable<Result<Frame>> Read(std::size_t maxBody, int wantKind = -1);

  // The peer is let in: full buffers from now on. Call from the reading
  // task, between two Reads; calling it again does nothing.
  void Admit();

  // What this conn holds for buffering right now: read buffer, the body
  // being read and the writer's staging area. For tests and benchmarks, on
  // the conn's own executor.
  std::size_t heldBytes() const;

  // When the stream last gave us bytes, whole frames or not (a large one
  // arriving slowly counts as it comes); the conn's creation before that.
  // From any thread.
  Clock::time_point lastArrival() const;

  void Close(Error reason);
  Signal& Done();
  // The reason given to the first Close; meaningful once Done has fired.
  Error Err() const;
  Stream& stream();

 private:
  friend std::shared_ptr<conn> newConn(StreamPtr c, connTiming t, connSize size);
  std::shared_ptr<core> k_;
};

// Wraps c and starts the writer task on c->executor().
std::shared_ptr<conn> newConn(StreamPtr c, connTiming t = {}, connSize size = connSize::full);

}  // namespace yarvo
