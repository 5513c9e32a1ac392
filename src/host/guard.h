#pragma once
// The host's defences against guessing and crowding, as plain bookkeeping:
// no I/O, no clock of its own (every call is given `now`) and no lock. The
// host owns one of each and calls them only while it holds its own lock, so
// each decision and the count it rests on change together.
//
//  - passGuard decides, for each password attempt, whether it is checked,
//    waits for the check already running for that address, or is answered
//    with the lock-out text unchecked. An attempt is counted when its check
//    begins, not when it ends, so attempts racing each other cannot all slip
//    past the count. Beside the per-address rule it keeps a count for the
//    whole PC, which limits a crowd of addresses to one check every few
//    seconds. It also remembers the unanswered or denied prompts of each
//    address.
//  - failTable holds the per-address entries both guards keep, found and
//    made room for in constant time, so a crowd of fresh addresses costs no
//    scan under the caller's lock.
//  - waitingConns counts the connections that are not yet in a session and
//    picks which to close when there are too many.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "task/task.h"

namespace yarvo {

using namespace std::chrono_literals;

struct guardRules {
  int lockoutAfter = 5;                  // wrong passwords from one address
  Clock::duration lockout = 5min;
  int pcAfter = 20;                      // wrong passwords from anywhere within pcWindow
  Clock::duration pcWindow = 5min;
  Clock::duration pcEvery = 3s;          // one check per this while the PC is limited
  std::size_t maxAddrs = 65536;          // failInfo entries
  int promptsPerAddr = 3;                // unanswered or denied within promptWindow
  Clock::duration promptWindow = 5min;
};

struct failInfo {
  int n = 0;                    // wrong passwords since the last reset
  Clock::time_point until{};    // end of the lock-out; zero when never locked
  Clock::time_point last{};     // latest attempt or prompt, for making room
  bool checking = false;        // a check for this address is running
  std::deque<Clock::time_point> prompts;  // unanswered or denied, newest last
};

// failInfo entries by key (an address group), at most `max`. An entry that
// is locked out or being checked is held: it is what stops a guesser, or it
// has a result still to come, so it never goes to make room. The others go
// least recently used first, an entry whose lock-out has lapsed before all
// of them (its count was reset when it was locked). Every call is constant
// time, amortised over the lock-outs that lapse.
class failTable {
 public:
  explicit failTable(std::size_t max) : max_(max) {}

  failInfo* find(const std::string& k);
  const failInfo* find(const std::string& k) const;
  // k's entry, made when missing and marked as used now. Null when the
  // table is full and every entry is held.
  failInfo* get(const std::string& k, Clock::time_point now);
  // These change what holds an entry; k's entry must exist.
  void lockOut(const std::string& k, Clock::time_point until);
  void setChecking(const std::string& k, bool on, Clock::time_point now);
  void erase(const std::string& k);
  std::size_t size() const { return map_.size(); }

 private:
  struct slot {
    failInfo fi;
    bool held = false;
    std::list<std::string>::iterator pos;  // in free_ while not held
  };
  void release(Clock::time_point now);
  void hold(slot& s);
  void letGo(const std::string& k, slot& s, bool first);

  std::size_t max_;
  std::unordered_map<std::string, slot> map_;
  std::list<std::string> free_;  // entries that may go, the next to go first
  // Lock-outs by their end (one length for all, so in order of setting);
  // entries since erased or locked again are skipped when they come up.
  std::deque<std::pair<Clock::time_point, std::string>> locks_;
};

// Wrong passwords for this PC in the last window, for the home page.
struct guessView {
  int n = 0;
  std::vector<std::string> addrs;  // distinct, most recent first, at most 10
  bool limited = false;            // one check every pcEvery is in force
  // Who tried, as the home page names them (callerWords), in the same order.
  std::vector<std::string> from;
};

// A caller as the home page names it: what is proven of it (the overlay
// node's "ID 938 923 810", else its address), then what its hello claimed:
// `ID 938 923 810 (someone calling themselves "vm")`.
std::string callerWords(const std::string& proven, const std::string& said);

enum class passGate { check, wait, lockedOut };

class passGuard {
 public:
  // Every addr below is the caller's address group (codec/addr_group.h).
  explicit passGuard(guardRules r = {}) : r_(r) {}

  // An attempt from addr. `check`: it is counted and its check may run now;
  // the caller must report the outcome to end(). `wait`: a check for addr is
  // running; ask again once it ended. `lockedOut`: answer with the lock-out
  // text without checking.
  passGate begin(const std::string& addr, Clock::time_point now);
  // The check that begin() let through is over.
  // who: the caller in callerWords' terms (empty: addr).
  void end(const std::string& addr, bool right, Clock::time_point now, const std::string& who = {});

  bool lockedOut(const std::string& addr, Clock::time_point now) const;

  bool promptAllowed(const std::string& addr, Clock::time_point now);
  // A prompt from addr ended without the user's yes.
  void promptFailed(const std::string& addr, Clock::time_point now);

  std::optional<guessView> guesses(Clock::time_point now);

  const failInfo* find(const std::string& addr) const;
  std::size_t size() const { return fails_.size(); }

 private:
  struct wrongAt {
    Clock::time_point at;
    std::string addr;
    std::string who;
  };
  void age(Clock::time_point now);
  guardRules r_;
  failTable fails_{r_.maxAddrs};
  std::deque<wrongAt> wrongs_;  // this PC's wrong passwords within pcWindow
  bool limited_ = false;
  Clock::time_point lastWrong_{}, lastCheck_{};
  int inFlight_ = 0;
};

class waitingConns {
 public:
  waitingConns(std::size_t perAddr = 64, std::size_t total = 512) : perAddr_(perAddr), total_(total) {}

  struct added {
    bool ok = false;             // false: close the new connection at once
    std::uint64_t evicted = 0;   // non-zero: close this older one to make room
  };
  // id grows with every connection, so a smaller id is an older connection.
  added add(const std::string& addr, std::uint64_t id);
  // Gone or admitted; an id no longer counted is ignored.
  void remove(const std::string& addr, std::uint64_t id);
  std::size_t size() const { return count_; }

 private:
  std::size_t perAddr_, total_;
  std::map<std::string, std::deque<std::uint64_t>> byAddr_;
  std::size_t count_ = 0;
};

}  // namespace yarvo
