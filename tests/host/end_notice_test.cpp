// What the host's user is told when a session ends without them: the
// sentence for each way it ends, kept on the home page until dismissed, and
// a desktop notice only while no home page is in sight.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "app/tray.h"
#include "host/end_notice.h"
#include "rig.h"

using namespace yarvo;
using namespace std::chrono_literals;

TEST(EndNotice, SentencesNameWhoWhenHowLongAndTheFiles) {
  struct {
    endedBy how;
    const char* name;
    std::chrono::seconds length;
    int files;
    const char* want;
  } cases[] = {
      {endedBy::viewer, "vm", 4min + 59s, 2, "vm ended the session at 20:19, after 4 minutes; 2 files received."},
      {endedBy::viewer, "vm", 59s, 0, "vm ended the session at 20:19, after less than a minute."},
      {endedBy::viewer, "", 1min, 1, "The other PC ended the session at 20:19, after 1 minute; 1 file received."},
      {endedBy::peer, "vm", 1h, 0, "The session with vm was closed from their side at 20:19, after 1 hour."},
      {endedBy::lost, "vm", 2h + 5min, 0, "The session with vm was lost at 20:19, after 2 hours and 5 minutes."},
      {endedBy::lost, "", 61min, 3,
       "The session with the other PC was lost at 20:19, after 1 hour and 1 minute; 3 files received."},
  };
  for (const auto& c : cases) EXPECT_EQ(endSentence(c.how, c.name, "20:19", c.length, c.files), c.want);
}

namespace {

class noteTray : public tray {
 public:
  void notify(const std::string& title, const std::string& text) override {
    std::lock_guard lk(mu_);
    seen_.push_back(title + ": " + text);
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// How the test's viewer ends its session.
enum class endBy { bye, close, silence, hostUser };

awaitable<void> sendFile(std::shared_ptr<conn> k, std::uint32_t id, std::string name) {
  std::vector<std::uint8_t> data = {0, 0, 0, static_cast<std::uint8_t>(id), 'h', 'i'};
  co_await k->SendJSON(msgFileStart, encode(fileStart{id, name, 2}));
  co_await k->SendLow(msgFileData, std::span<const std::uint8_t>(data.data(), data.size()));
  co_await k->SendLow(msgFileEnd, std::span<const std::uint8_t>(data.data(), 4));
}

}  // namespace

TEST(EndNotice, KeptUntilDismissedAndADesktopNoticeOnlyWithNoPageInSight) {
  struct {
    const char* name;
    endBy how;
    bool pageSeen;
    int files;
    const char* want;  // the notice's pattern; empty: none
  } cases[] = {
      {"bye", endBy::bye, false, 2, "^rig ended the session at \\d\\d:\\d\\d, after less than a minute; 2 files received\\.$"},
      {"close", endBy::close, true, 0, "^The session with rig was closed from their side at \\d\\d:\\d\\d, after less than a minute\\.$"},
      {"silence", endBy::silence, false, 0, "^The session with rig was lost at \\d\\d:\\d\\d, after less than a minute\\.$"},
      {"host user", endBy::hostUser, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = test::quickHost();
    t.pageHidden = 1h;  // a page seen in this test stays "in sight" for all of it
    // This side sends no pings: only the silent case may meet the read deadline,
    // however slowly a loaded machine runs the rest.
    if (c.how != endBy::silence) t.read = 1h;
    test::hostRig rig(std::string("endnote-") + std::to_string(static_cast<int>(c.how)), nullptr, t);
    auto notes = std::make_shared<noteTray>();
    {
      std::lock_guard lk(rig.app->mu);
      rig.app->tray = notes;
    }
    if (c.pageSeen) rig.h->pageSeen();
    auto k = rig.admit();
    ASSERT_TRUE(k);
    for (int i = 1; i <= c.files; ++i) rig.io.run(sendFile(k, i, "f" + std::to_string(i) + ".txt"));
    ASSERT_TRUE(test::eventually([&] {
      auto s = rig.h->state().sess;
      int got = 0;
      if (s)
        for (const auto& f : s->files) got += f.value("state", "") == "received";
      return got == c.files;
    }));
    switch (c.how) {
      case endBy::bye:
        rig.io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
          co_await k->Send(msgBye, std::string_view("viewer left"));
        }(k));
        break;
      case endBy::close:
        rig.close(k);
        break;
      case endBy::silence:
        break;  // nothing more from this side: the host's read deadline ends it
      case endBy::hostUser:
        rig.io.run(rig.h->disconnect());
        break;
    }
    ASSERT_TRUE(test::eventually([&] { return !rig.h->current(); }));
    auto ended = rig.h->state().ended;
    auto seen = notes->seen();
    if (!*c.want) {
      EXPECT_FALSE(ended);
      EXPECT_EQ(seen.back(), "Yarvo: session ended: rig is no longer connected.");
      rig.close(k);
      continue;
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::regex_match(ended->text, std::regex(c.want))) << ended->text;
    bool told = std::find(seen.begin(), seen.end(), "Yarvo: session ended: " + ended->text) != seen.end();
    EXPECT_EQ(told, !c.pageSeen);
    // A stale dismissal leaves it; the notice's own one takes it away.
    rig.h->endSeen(ended->seq - 1);
    EXPECT_TRUE(rig.h->state().ended);
    rig.h->endSeen(ended->seq);
    EXPECT_FALSE(rig.h->state().ended);
    rig.close(k);
  }
}
