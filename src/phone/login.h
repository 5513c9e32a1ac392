#pragma once
// The phone login's defences as plain bookkeeping: no I/O, no clock of its
// own (every call is given `now`), no lock; phoneMode calls it under its own
// lock so each decision and the count it rests on change together.
//
// Per address: five wrong logins in a row lock the address out for five
// minutes. The attempt is counted when it begins, before the PIN or the
// password is looked at, so logins racing each other from one address get
// at most five checks between them.
//
// Per PC, across all addresses (a six-digit PIN has only a million values,
// and relayed phones may all arrive as one address): wrong PINs within the
// window beyond the limit make the caller draw a new PIN; wrong passwords
// beyond theirs allow one password check per pcEvery until the window has
// passed without one.
#include <deque>
#include <map>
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
  std::size_t maxAddrs = 65536;
};

class loginGuard {
 public:
  explicit loginGuard(loginRules r = {}) : r_(r) {}

  // Forgets every address and count (switching on starts afresh).
  void reset() { *this = loginGuard(r_); }

  bool lockedOut(const std::string& ip, Clock::time_point now) const;
  // Counts one attempt from ip; false when it must not be checked (locked
  // out, or no room left to count it).
  bool begin(const std::string& ip, Clock::time_point now);
  // The login was right: the address starts afresh.
  void right(const std::string& ip);

  // A sent PIN was wrong. True when this made the PC's limit: the caller
  // draws a new PIN (the count starts again for it).
  bool wrongPIN(Clock::time_point now);

  // May a password be checked now? Counted as running until passEnd.
  bool passBegin(Clock::time_point now);
  void passEnd(bool right, Clock::time_point now);
  bool passLimited(Clock::time_point now);

  std::size_t size() const { return fails_.size(); }

 private:
  void age(Clock::time_point now);

  loginRules r_;
  std::map<std::string, failInfo> fails_;
  std::deque<Clock::time_point> pins_, passes_;
  bool passLimited_ = false;
  Clock::time_point lastPass_{}, lastCheck_{};
  int inFlight_ = 0;
};

}  // namespace yarvo
