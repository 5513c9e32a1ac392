#pragma once
// What a session and its streams share. One mutex per session guards it
// all: frames are small and few compared with the bytes they carry, and one
// lock keeps window, queue and stream table in step.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "yamux/frame.h"
#include "yamux/yamux.h"

namespace yarvo::yamux {

struct streamState {
  streamState(Executor ex, std::uint32_t id) : id(id), readWake(ex, 1), writeWake(ex, 1), gone(ex) {}
  const std::uint32_t id;
  // Guarded by the session's mutex.
  std::string recv;  // received, not yet read: recv[recvOff..]
  std::size_t recvOff = 0;
  std::uint32_t recvWindow = kInitialWindow;  // what the peer may still send
  std::uint64_t sendWindow = kInitialWindow;  // what we may still send
  bool acked = false, finSent = false, finRecv = false, reset = false, ended = false, abandoned = false;
  std::string remote;
  // A token in these means "look again"; one reader and one writer wait.
  Channel<char> readWake, writeWake;
  Signal gone;  // out of the table
  std::atomic<Clock::rep> readDeadline{0}, writeDeadline{0};

  std::size_t buffered() const { return recv.size() - recvOff; }
  void wake() {
    readWake.trySend(1);
    writeWake.trySend(1);
  }
};
using streamPtr = std::shared_ptr<streamState>;

struct session::state : std::enable_shared_from_this<session::state> {
  state(StreamPtr t, config c)
      : cfg(c),
        tr(std::move(t)),
        ex(tr->executor()),
        acceptQ(ex, c.acceptBacklog),
        outWake(ex, 1),
        doneSig(ex),
        nextId(c.client ? 1 : 2) {}
  const config cfg;
  const StreamPtr tr;
  const Executor ex;
  Channel<streamPtr> acceptQ;
  Channel<char> outWake;
  Signal doneSig;

  mutable std::mutex mu;
  std::map<std::uint32_t, streamPtr> table;
  std::uint64_t nextId;
  std::deque<std::string> outQ;
  std::size_t outData = 0;                  // data bytes in outQ
  std::vector<std::weak_ptr<streamState>> outWaiters;  // wait for outQ to drain
  bool shut = false, remoteGoAway = false;
  Error why;
  std::uint32_t pingId = 0;
  std::map<std::uint32_t, std::shared_ptr<Signal>> pings;

  static constexpr std::size_t kOutLimit = 1 << 20;
  static constexpr std::size_t kMaxFrame = 64 * 1024;

  // Each of these takes the lock itself unless named ...Locked.
  void sendLocked(std::string frame, std::size_t dataBytes = 0);
  void wakeWriter() { outWake.trySend(1); }
  void control(ftype t, std::uint16_t flags, std::uint32_t id, std::uint32_t len);
  // Ends the session: every stream fails, the transport closes.
  void end(Error e);
  // Sends GoAway with a code and ends the session (e: why, none for a
  // plain close): streams fail at once, the transport closes once the
  // GoAway is out.
  void fail(std::uint32_t code, Error e);
  void goAway(std::uint32_t code, Error e);
  void removeLocked(const streamPtr& s);
  // Tells the peer the window we have room for, when it is worth a frame
  // or when flags must go out anyway.
  void windowLocked(const streamPtr& s, std::uint16_t flags);
  void resetLocked(const streamPtr& s, bool tellPeer);
  void finLocked(const streamPtr& s);
  std::uint32_t windowTarget() const { return std::max(cfg.maxStreamWindow, kInitialWindow); }
};

// The Stream a caller holds; the session keeps only the state.
StreamPtr makeStream(std::shared_ptr<session::state> ss, streamPtr st);

}  // namespace yarvo::yamux
