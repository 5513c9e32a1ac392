// The admission bookkeeping on its own, with a hand-driven clock.
#include <gtest/gtest.h>

#include "host/guard.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {
const Clock::time_point t0 = Clock::time_point{} + 1h;
}

TEST(PassGuard, OneCheckPerAddressAndTheLockOutCountsFromTheStart) {
  passGuard g;
  // While a check runs, the next attempt from that address waits; others do not.
  EXPECT_EQ(g.begin("a", t0), passGate::check);
  EXPECT_EQ(g.begin("a", t0), passGate::wait);
  EXPECT_EQ(g.begin("b", t0), passGate::check);
  g.end("b", true, t0);
  g.end("a", false, t0);
  // Four more: the fifth attempt is still checked, and locks the address as
  // it starts, so an attempt arriving during that check is not checked.
  for (int i = 2; i <= 5; ++i) {
    ASSERT_EQ(g.begin("a", t0), passGate::check) << "attempt " << i;
    if (i == 5) EXPECT_EQ(g.begin("a", t0), passGate::lockedOut);
    g.end("a", false, t0);
  }
  EXPECT_EQ(g.begin("a", t0 + 4min), passGate::lockedOut);
  EXPECT_EQ(g.begin("a", t0 + 5min), passGate::check);
  // A right password forgets the address: the count starts again.
  g.end("a", true, t0 + 5min);
  EXPECT_EQ(g.find("a"), nullptr);

  // A right fifth attempt lifts the lock-out it set.
  passGuard h;
  for (int i = 1; i <= 4; ++i) {
    h.begin("c", t0);
    h.end("c", false, t0);
  }
  EXPECT_EQ(h.begin("c", t0), passGate::check);
  h.end("c", true, t0);
  EXPECT_EQ(h.begin("c", t0), passGate::check);
}

TEST(PassGuard, ACrowdOfAddressesIsLimitedForTheWholePC) {
  guardRules r;
  passGuard g(r);
  auto addr = [](int i) { return "10.0.0." + std::to_string(i); };
  // Twenty checks in flight at once count as twenty wrong ones already.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(g.begin(addr(i), t0), passGate::check) << i;
  EXPECT_EQ(g.begin(addr(20), t0 + 1s), passGate::lockedOut);
  EXPECT_FALSE(g.guesses(t0 + 1s).has_value());  // nothing known to be wrong yet
  for (int i = 0; i < 20; ++i) g.end(addr(i), false, t0 + 1s);

  auto v = g.guesses(t0 + 1s);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->n, 20);
  EXPECT_TRUE(v->limited);
  ASSERT_EQ(v->addrs.size(), 10u);
  EXPECT_EQ(v->addrs.front(), addr(19));  // most recent first

  // One check per 3 s, from any address.
  EXPECT_EQ(g.begin(addr(30), t0 + 2s), passGate::lockedOut);
  EXPECT_EQ(g.begin(addr(31), t0 + 3s), passGate::check);
  EXPECT_EQ(g.begin(addr(32), t0 + 4s), passGate::lockedOut);
  g.end(addr(31), false, t0 + 4s);
  // The window moves on: at 5 min past the first wrong ones only one is
  // left, but the limit holds until 5 min pass without any.
  EXPECT_EQ(g.guesses(t0 + 5min + 2s)->n, 1);
  EXPECT_TRUE(g.guesses(t0 + 5min + 2s)->limited);
  EXPECT_EQ(g.begin(addr(33), t0 + 5min + 4s), passGate::check);
  g.end(addr(33), true, t0 + 5min + 4s);
  EXPECT_FALSE(g.guesses(t0 + 10min + 4s).has_value());
  EXPECT_EQ(g.begin(addr(34), t0 + 10min + 4s), passGate::check);
  EXPECT_EQ(g.begin(addr(35), t0 + 10min + 4s), passGate::check);
}

TEST(PassGuard, AFullTableMakesRoomFromTheStalestUnlockedEntry) {
  guardRules r;
  r.maxAddrs = 3;
  r.lockoutAfter = 2;
  passGuard g(r);
  // "locked" is locked out, "checking" has a check running, "old" is the
  // stalest of the rest.
  g.begin("locked", t0);
  g.end("locked", false, t0);
  g.begin("locked", t0);
  g.end("locked", false, t0);
  g.begin("old", t0 + 1s);
  g.end("old", false, t0 + 1s);
  g.begin("checking", t0 + 2s);
  EXPECT_EQ(g.begin("new", t0 + 3s), passGate::check);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.find("old"), nullptr);
  EXPECT_NE(g.find("locked"), nullptr);
  EXPECT_NE(g.find("checking"), nullptr);
  // Nothing may go: an attempt that cannot be counted is not checked.
  EXPECT_EQ(g.begin("other", t0 + 4s), passGate::lockedOut);
  EXPECT_EQ(g.find("other"), nullptr);
  // A prompt from a new address is then simply not remembered.
  g.promptFailed("other", t0 + 4s);
  EXPECT_EQ(g.size(), 3u);
}

TEST(PassGuard, ThreeFailedPromptsPerAddressIn5Minutes) {
  passGuard g;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(g.promptAllowed("a", t0 + i * 1s));
    g.promptFailed("a", t0 + i * 1s);
  }
  EXPECT_FALSE(g.promptAllowed("a", t0 + 4min));
  EXPECT_TRUE(g.promptAllowed("b", t0 + 4min));
  EXPECT_TRUE(g.promptAllowed("a", t0 + 5min));  // the first has aged out
}

TEST(WaitingConns, CapsPerAddressAndInAll) {
  waitingConns w(3, 5);
  std::uint64_t id = 0;
  // Address a fills its share; one more from a is turned away.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.add("a", ++id).ok);  // ids 1..3
  auto over = w.add("a", ++id);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(w.size(), 3u);
  EXPECT_TRUE(w.add("b", ++id).ok);  // 5
  EXPECT_TRUE(w.add("b", ++id).ok);  // 6: full
  // Full: a new caller gets in and the oldest of the most crowded address goes.
  auto in = w.add("c", ++id);
  EXPECT_TRUE(in.ok);
  EXPECT_EQ(in.evicted, 1u);
  EXPECT_EQ(w.size(), 5u);
  // a and b now hold two each: of equals, the address with the older connection gives way.
  EXPECT_EQ(w.add("d", ++id).evicted, 2u);
  // Gone or admitted connections make room; unknown ones change nothing.
  w.remove("b", 5);
  w.remove("b", 99);
  w.remove("zz", 1);
  EXPECT_EQ(w.size(), 4u);
  EXPECT_EQ(w.add("e", ++id).evicted, 0u);
}

// The table both guards keep: held entries (locked out, being checked)
// never go; of the rest an entry whose lock-out lapsed goes first, then the
// least recently used. Full of held entries it takes nobody new.
TEST(FailTable, MakesRoomWithoutGivingUpHeldEntries) {
  failTable t(4);
  ASSERT_NE(t.get("locked", t0), nullptr);
  t.lockOut("locked", t0 + 5min);
  t.get("checking", t0);
  t.setChecking("checking", true, t0);
  t.get("a", t0 + 1s);
  t.get("b", t0 + 2s);
  t.get("a", t0 + 3s);  // used again: b is now the least recent
  ASSERT_NE(t.get("c", t0 + 4s), nullptr);
  EXPECT_EQ(t.find("b"), nullptr);
  EXPECT_NE(t.find("a"), nullptr);
  EXPECT_EQ(t.find("c")->last, t0 + 4s);
  t.get("d", t0 + 5s);
  EXPECT_EQ(t.find("a"), nullptr);
  // Every entry held: nobody new is taken.
  t.lockOut("c", t0 + 6min);
  t.lockOut("d", t0 + 7min);
  EXPECT_EQ(t.get("e", t0 + 10s), nullptr);
  EXPECT_EQ(t.size(), 4u);
  // A check that ends frees its entry; a lock-out frees it once it lapses,
  // and goes before entries used since.
  t.setChecking("checking", false, t0 + 11s);
  ASSERT_NE(t.get("e", t0 + 12s), nullptr);
  EXPECT_EQ(t.find("checking"), nullptr);
  ASSERT_NE(t.get("f", t0 + 5min), nullptr);
  EXPECT_EQ(t.find("locked"), nullptr);
  EXPECT_NE(t.find("e"), nullptr);
  // A lock-out set again later holds past the first one's end.
  t.lockOut("c", t0 + 20min);
  ASSERT_NE(t.get("g", t0 + 8min), nullptr);
  EXPECT_NE(t.find("c"), nullptr);
  EXPECT_EQ(t.find("d"), nullptr);
  // Erased entries leave nothing behind.
  t.erase("c");
  t.erase("nobody");
  EXPECT_EQ(t.size(), 3u);
  EXPECT_NE(t.get("h", t0 + 30min), nullptr);
}
