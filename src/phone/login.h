#pragma once
// The phone login's defences as plain bookkeeping: no I/O, no clock of its
// own (every call is given `now`), no lock; phoneMode calls it under its own
// lock so each decision and the count it rests on change together.
//
// Per address group (codec/addr_group.h: an IPv4 address, an IPv6 /64): five
// wrong logins in a row lock the group out for five minutes. The attempt is
// counted when it begins, before the PIN or the password is looked at, so
// logins racing each other from one group get at most five checks between
// them.
//
// Per PC, across all addresses (a six-digit PIN has only a million values,
// a phone with IPv6 has 2^64 addresses, and relayed phones may all arrive
// as one): pcPins wrong PINs within the window make the caller draw a new
// PIN and pause PIN logins from phones that have not logged in before, for
// `pause`, twice as long with each further round up to pauseMost, until a
// PIN login succeeds or the user draws a new PIN. Redrawing alone bounds
// nothing: each guess would still have its one-in-900,000 chance. Wrong
// passwords beyond theirs allow one password check per pcEvery until the
// window has passed without one.
#include <deque>
#include <string>

#include "host/guard.h"
#include "task/task.h"

namespace yarvo {

struct loginRules {
  int lockoutAfter = 5;
  Clock::duration lockout = 5min;
  int pcPins = 20;            // wrong PINs from anywhere within pcWindow before a new PIN
  int pcPasses = 20;          // wrong passwords from anywhere within pcWindow before the limit
  Clock::duration pcWindow = 5min;
  Clock::duration pcEvery = 3s;
  Clock::duration pause = 1min;       // the first pause of PIN logins from unknown phones
  Clock::duration pauseMost = 60min;  // the longest, however many rounds
  std::size_t maxAddrs = 65536;
};

// What one wrong PIN did to the PC's count.
enum class pinCount {
  counted,  // nothing more
  redrawn,  // draw a new PIN; a pause was already running and now lasts longer
  paused,   // draw a new PIN; a pause begins
};

class loginGuard {
 public:
  explicit loginGuard(loginRules r = {}) : r_(r) {}

  // Forgets every address and count (switching on starts afresh).
  void reset() { *this = loginGuard(r_); }

  // group is the caller's address group throughout.
  bool lockedOut(const std::string& group, Clock::time_point now) const;
  // Counts one attempt from group; false when it must not be checked
  // (locked out, or no room left to count it).
  bool begin(const std::string& group, Clock::time_point now);
  // The login was right: the group starts afresh.
  void right(const std::string& group);

  // A sent PIN was wrong.
  pinCount wrongPIN(Clock::time_point now);
  // A PIN login succeeded, or the user drew a new PIN: any pause ends and
  // the next one would be the shortest again.
  void pinsFresh();
  // PIN logins from unknown phones are paused.
  bool paused(Clock::time_point now) const { return pauseEnd_ > now; }
  Clock::time_point pauseEnd() const { return pauseEnd_; }

  // May a password be checked now? Counted as running until passEnd.
  bool passBegin(Clock::time_point now);
  void passEnd(bool right, Clock::time_point now);
  bool passLimited(Clock::time_point now);

  std::size_t size() const { return fails_.size(); }

 private:
  void age(Clock::time_point now);

  loginRules r_;
  failTable fails_{r_.maxAddrs};
  std::deque<Clock::time_point> pins_, passes_;
  int rounds_ = 0;  // pauses since PIN logins were last fresh
  Clock::time_point pauseEnd_{};
  bool passLimited_ = false;
  Clock::time_point lastPass_{}, lastCheck_{};
  int inFlight_ = 0;
};

}  // namespace yarvo
