#pragma once
// yamux: many byte streams over one transport stream, in the framing of the
// published yamux protocol, so the PC and the public relay can speak it with
// each other and with any other implementation of it.
//
// One session serves both ends; only the stream ids differ (the client opens
// odd ids, the server even ones). Streams are yarvo::Stream:
//  - writeAll waits for the peer's window, so bytes in flight per stream stay
//    within what the peer offered;
//  - close() sends FIN and is a half close: reads go on until the peer's FIN;
//  - reset() (below) ends a stream at once on both sides;
//  - remoteAddr() is the transport's remote address unless set;
//  - a reset, the session's end or a passed deadline fails what is pending.
// Everything here may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "stream/stream.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo::yamux {

struct config {
  bool client = false;  // client opens odd stream ids, server even
  std::size_t acceptBacklog = 256;
  std::chrono::milliseconds keepAlive{20000};  // 0 = off
  std::chrono::milliseconds writeTimeout{10000};
  std::uint32_t maxStreamWindow = 1 << 20;  // grows from 256 KiB up to this
  std::chrono::milliseconds streamCloseTimeout{300000};
  std::chrono::milliseconds openTimeout{75000};
};

inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

class session {
 public:
  // Runs over any yarvo::Stream: TCP, or the WebSocket byte stream of
  // ws_stream.h. The session owns the transport and closes it at its end.
  static std::shared_ptr<session> start(StreamPtr transport, config c);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // A new stream; waits for the peer's acknowledgement up to openTimeout.
  awaitable<Result<StreamPtr>> open();
  // The next stream the peer opened; fails once the session ends.
  awaitable<Result<StreamPtr>> accept();
  // Ends the session (telling the peer) and every stream. Never waits.
  void close();
  bool closed() const;
  // Fires when the session has ended, for whatever reason.
  Signal& done();
  // Why the session ended (none while it runs, or after a plain close()).
  Error err() const;
  std::size_t streams() const;  // open streams now

  struct state;

 private:
  explicit session(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// Ends a stream of a session at once (RST): both sides' pending and later
// operations fail. Other streams are left alone.
void reset(Stream& s);

// Sets the address a stream reports as its remote end (the relay's stream
// carries a phone whose address it learns from the request head).
void setRemoteAddr(Stream& s, std::string addr);

}  // namespace yarvo::yamux
