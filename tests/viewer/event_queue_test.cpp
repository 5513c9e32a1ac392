// The viewer's event queue: its two bounds, how it empties to a frame
// boundary, one page at a time, and the sentence naming cut-off transfers.
#include <gtest/gtest.h>

#include <sstream>

#include "testutil.h"
#include "viewer/event_queue.h"
#include "viewer/viewer.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

// "T1" is a tile whose body is "1".
pageEvent item(const std::string& s) {
  return pageEvent{static_cast<std::uint8_t>(s[0]), Bytes(s.begin() + 1, s.end())};
}
std::string text(const pageEvent& e) { return char(e.tag) + std::string(e.body.begin(), e.body.end()); }

// Everything still queued, as "T1 E Jsize".
std::string drain(eventQueue& q) {
  std::string out;
  while (auto v = q.tryReceive()) out += (out.empty() ? "" : " ") + text(*v);
  return out;
}

}  // namespace

// Each case pushes its items in order ("|" attaches a page, "!" marks an
// item that must stay) and reads back what a page would get. Items are
// their own text, tag and body, so "Taaaa" weighs five bytes.
TEST(EventQueue, EmptiesToAFrameBoundary) {
  struct Case {
    const char* what;
    std::size_t cap, maxBytes;
    std::string pushes;
    std::string want;
  } cases[] = {
      {"in bounds nothing changes", 8, 100, "T1 T2 E Jsize T3 E", "T1 T2 E Jsize T3 E"},
      {"a page attaching keeps the events, and one end for the waiting host", 8, 100, "T1 E Jsize T2 E |",
       "Jsize E"},
      {"attaching mid-update drops the rest of that update but its end", 8, 100, "T1 E T2 | T3 E T4 E", "E T4 E"},
      {"a full count drops the cut update's later tiles", 3, 100, "T1 T2 T3 T4 T5 E T6 E", "E T6 E"},
      {"a new update's first tile starts clean after the flush", 3, 100, "T1 E Jfile T2 E", "Jfile T2 E"},
      {"the byte bound counts like the count bound", 8, 10, "Taaaa Tbbbb Tcccc Tdddd E Teeee E", "E Teeee E"},
      {"a tile larger than the whole queue is never stored", 8, 10, "Taaaaaaaaaaaaaaaaaaa Tb E Tc E", "E Tc E"},
      {"an event arriving at a full queue mid-update", 3, 100, "T1 T2 T3 Jsize T4 E", "Jsize E"},
      {"an end arriving at a full queue passes alone", 3, 100, "T1 T2 T3 E T4 E", "E T4 E"},
      {"the session's end stays past the bounds", 2, 100, "Jfile Jsize Jend!", "Jfile Jsize Jend"},
  };
  test::IoFixture io;
  for (auto& c : cases) {
    eventQueue q(io.ex(), c.cap, c.maxBytes);
    std::istringstream in(c.pushes);
    for (std::string w; in >> w;) {
      if (w == "|") {
        q.attach(std::make_shared<eventQueue::page>(io.ex()));
        continue;
      }
      bool stay = w.back() == '!';
      if (stay) w.pop_back();
      q.push(item(w), stay);
      if (!stay) {
        EXPECT_LE(q.size(), c.cap) << c.what;
        EXPECT_LE(q.bytes(), c.maxBytes) << c.what;
      }
    }
    EXPECT_EQ(drain(q), c.want) << c.what;
    EXPECT_EQ(q.bytes(), 0u) << c.what;
  }
}

TEST(EventQueue, TellsWhenItEmptied) {
  test::IoFixture io;
  eventQueue q(io.ex(), 2, 100);
  EXPECT_TRUE(q.push(item("T1")).stored);
  EXPECT_FALSE(q.push(item("T2")).flushed);
  auto r = q.push(item("T3"));
  EXPECT_TRUE(r.flushed);
  EXPECT_FALSE(r.stored);
  r = q.push(item("T4"));  // skipped, nothing emptied this time
  EXPECT_FALSE(r.flushed);
  EXPECT_FALSE(r.stored);
}

TEST(EventQueue, OnePageAtATime) {
  test::IoFixture io;
  eventQueue q(io.ex(), 8, 100);
  auto made = q.state().since;
  EXPECT_FALSE(q.state().attached);

  auto first = std::make_shared<eventQueue::page>(io.ex());
  EXPECT_EQ(q.attach(first), nullptr);
  q.push(item("Jsize"));
  EXPECT_EQ(text(q.take(*first).value()), "Jsize");
  EXPECT_FALSE(first->stop.fired());

  auto second = std::make_shared<eventQueue::page>(io.ex());
  q.push(item("Jfile"));
  EXPECT_EQ(q.attach(second), first);
  EXPECT_TRUE(first->stop.fired());
  EXPECT_FALSE(q.take(*first)) << "a replaced page still took events";
  q.detach(first);  // the old page leaving later changes nothing
  EXPECT_TRUE(q.state().attached);
  EXPECT_EQ(text(q.take(*second).value()), "Jfile");

  std::this_thread::sleep_for(2ms);
  q.detach(second);
  auto st = q.state();
  EXPECT_FALSE(st.attached);
  EXPECT_GT(st.since, made) << "the page-gone clock did not restart at the detach";
}

TEST(EventQueue, WaitingConsumersWake) {
  test::IoFixture io;
  eventQueue q(io.ex(), 8, 100);
  auto none = io.run(receiveFor(q, 20ms));
  EXPECT_EQ(none.why, Wake::timeout);
  auto got = io.run([](eventQueue* q) -> awaitable<Received<pageEvent>> {
    auto wait = receiveFor(*q, 5s);
    q->push(item("E"));
    co_return co_await std::move(wait);
  }(&q));
  ASSERT_EQ(got.why, Wake::item);
  EXPECT_EQ(text(*got.item), "E");

  // A page's own bell rings for it.
  auto pg = std::make_shared<eventQueue::page>(io.ex());
  q.attach(pg);
  while (pg->bell.tryReceive()) {
  }
  q.push(item("T1"));
  EXPECT_TRUE(pg->bell.tryReceive().has_value());
}

TEST(CutOffSentence, NamesTheTransfers) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"report.pdf"}, " The transfer of report.pdf was cut off."},
      {{"a.txt", "b.txt"}, " The transfers of a.txt and b.txt were cut off."},
      {{"a", "b", "c", "d"}, " The transfers of a, b, c and d were cut off."},
      {{"a", "b", "c", "d", "e", "f"}, " The transfers of a, b, c and 3 more were cut off."},
  };
  for (auto& c : cases) EXPECT_EQ(cutOffSentence(c.names), c.want);
}

// The fixed end texts carry no full stop; the sentence after them must not
// run into them.
TEST(CutOffSentence, JoinsTheEndReasonAsTwoSentences) {
  asio::io_context io;
  struct Case {
    std::string reason, want;
  } cases[] = {
      {"The other side ended the session", "The other side ended the session. The transfer of a.bin was cut off."},
      {"The connection to the other PC was lost.", "The connection to the other PC was lost. The transfer of a.bin was cut off."},
  };
  for (auto& c : cases) {
    viewSession s(nullptr, io.get_executor());
    s.setEnded(c.reason);
    s.addToEnded(cutOffSentence({"a.bin"}));
    EXPECT_EQ(s.ended(), c.want);
  }
}
