#pragma once
// Keeping a session's link honest. With a peer from before the "pong" word
// both sides just queue a ping every so often, so a silent link is noticed
// by the other side's read deadline. With "pong" agreed a side asks only
// when nothing has come for a while, the other answers with msgPong, and a
// link from which nothing at all has come for long enough is given up:
// a peer that froze or lost its network is noticed in seconds.
#include <memory>
#include <mutex>

#include "task/task.h"

namespace yarvo {

class conn;

using namespace std::chrono_literals;

// Queues a ping every `every` until the connection closes (peers without "pong").
awaitable<void> pinger(std::shared_ptr<conn> k, Clock::duration every);

struct liveTiming {
  // Nothing has arrived this long: ask with a ping.
  Clock::duration quiet = 3s;
  // Nothing at all has arrived this long, or for lostTrips measured round
  // trips when that is longer: the peer is gone. A lossy overlay path
  // retransmits slowly, so a slow link earns a longer wait.
  Clock::duration lost = 10s;
  int lostTrips = 4;
};

// What one side's clock says to do, apart from any I/O, so that the rule can
// be tested with made-up times. Only the last arrival counts, whatever it
// was: a file chunk queued ahead of the pong is as good a sign of life.
class liveClock {
 public:
  explicit liveClock(liveTiming t) : t_(t) {}

  enum class act { wait, ping, lost };
  struct step {
    act what = act::wait;
    Clock::time_point next{};  // for wait: when to look again
  };
  // With lastIn the time anything last arrived.
  step due(Clock::time_point lastIn, Clock::time_point now) const;
  // A ping went out at `at`; only one is outstanding at a time.
  void pinged(Clock::time_point at);
  // A pong came in at `at`: the round trip of the outstanding ping. A pong
  // nobody asked for measures nothing.
  void ponged(Clock::time_point at);
  // The silence that ends the session now.
  Clock::duration lostAfter() const;
  Clock::duration roundTrip() const { return rtt_; }

 private:
  liveTiming t_;
  Clock::time_point pingAt_{};  // the outstanding ping; zero when none
  Clock::duration rtt_{};       // the last measured; zero before the first
};

// One session's side of it: the read loop hands every frame's kind to
// onFrame, and watch runs beside it until the connection closes, which
// it does itself, as a timeout, when the peer is gone.
class keepAlive {
 public:
  keepAlive(std::shared_ptr<conn> k, liveTiming t);

  // Answers a ping and takes a pong's round trip; true for those two kinds,
  // which the caller then drops. Never waits.
  bool onFrame(std::uint8_t kind);
  // Holds self (and so the conn) until the connection closes.
  static awaitable<void> watch(std::shared_ptr<keepAlive> self);
  Clock::duration roundTrip();

 private:
  std::shared_ptr<conn> k_;
  std::mutex mu_;  // guards clock_
  liveClock clock_;
  // Rung by a pong: the watch, asleep until the end while a ping was out,
  // counts the next quiet spell from the pong instead.
  Channel<char> wake_;
};

// The reason a conn is closed with when its peer has gone silent.
inline constexpr const char* kPeerSilent = "nothing came from the other side in time";

}  // namespace yarvo
