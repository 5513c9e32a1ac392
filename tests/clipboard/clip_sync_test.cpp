// The clipboard synchroniser on the in-memory clipboard: one side of a
// session, with the peer played by the test (what was sent, what arrives).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "clipboard/clip_sync.h"
#include "platform/fake/clipboard_fake.h"
#include "testutil.h"

namespace yarvo {
namespace {

class ClipSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync = newClipSync(cb, [this](std::string text) { return record(this, std::move(text)); },
                       clipTiming{std::chrono::milliseconds(2)});
  }
  void TearDown() override { stop(); }

  static awaitable<Error> record(ClipSyncTest* t, std::string text) {
    std::lock_guard lk(t->mu);
    t->sentTexts.push_back(std::move(text));
    co_return Error::none();
  }
  static awaitable<void> watch(std::shared_ptr<clipSync> s, Signal* done, std::atomic<bool>* on) {
    co_await s->run(*done, [on] { return on->load(); });
  }

  void start() {
    asio::co_spawn(io.io, watch(sync, &done, &enabled), [this](std::exception_ptr) { finished.set_value(); });
    started = true;
    ticks(2);
  }
  void stop() {
    if (!started) return;
    started = false;
    done.fire();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  // Waits until the watcher has looked at the clipboard n more times; each
  // look finishes the one before it, sends included.
  void ticks(int n) {
    int until = cb->seqCalls() + n;
    test::eventually([&] { return cb->seqCalls() >= until; });
    ASSERT_GE(cb->seqCalls(), until) << "watcher stopped polling";
  }
  void recv(std::string body) { io.run(sync->recv(std::move(body))); }
  std::vector<std::string> sent() {
    std::lock_guard lk(mu);
    return sentTexts;
  }

  test::IoFixture io;
  std::shared_ptr<fakeClipboard> cb = std::make_shared<fakeClipboard>();
  std::shared_ptr<clipSync> sync;
  Signal done{io.ex()};
  std::atomic<bool> enabled{true};
  std::promise<void> finished;
  bool started = false;
  std::mutex mu;
  std::vector<std::string> sentTexts;
};

using texts = std::vector<std::string>;

TEST_F(ClipSyncTest, SendsLocalChangesOnceAndNeverEchoesThePeer) {
  cb->copyText("there before the session");
  start();
  ticks(3);
  EXPECT_EQ(sent(), texts{});

  cb->copyText("one");
  ticks(3);
  EXPECT_EQ(sent(), texts{"one"});
  cb->copyText("one");  // copied again: same text, sent once
  ticks(3);
  EXPECT_EQ(sent(), texts{"one"});

  recv("from peer");
  EXPECT_EQ(cb->current(), "from peer");
  ticks(3);
  EXPECT_EQ(sent(), texts{"one"});
  // Another program sets the peer's text again: still not sent back.
  cb->copyText("from peer");
  ticks(3);
  EXPECT_EQ(sent(), texts{"one"});

  cb->copyImage();
  ticks(3);
  EXPECT_EQ(sent(), texts{"one"});

  cb->copyText("two");
  ticks(3);
  EXPECT_EQ(sent(), (texts{"one", "two"}));
  // The peer echoing our own text back does not touch the clipboard.
  int writes = cb->writes();
  recv("two");
  EXPECT_EQ(cb->writes(), writes);
}

TEST_F(ClipSyncTest, ChangeWhileSharingIsOffIsConsumed) {
  enabled = false;
  start();
  cb->copyText("private");
  ticks(3);
  enabled = true;
  ticks(3);
  EXPECT_EQ(sent(), texts{});
  cb->copyText("shared");
  ticks(3);
  EXPECT_EQ(sent(), texts{"shared"});
}

TEST_F(ClipSyncTest, SizeLimitBothWays) {
  start();
  const std::string max(maxClipBytes, 'a');
  const std::string over(maxClipBytes + 1, 'b');

  cb->copyText(over);
  ticks(3);
  cb->copyText("");
  ticks(3);
  EXPECT_EQ(sent(), texts{});
  cb->copyText(max);
  ticks(3);
  EXPECT_EQ(sent(), texts{max});

  struct {
    std::string body;
    bool written;
  } cases[] = {{"", false}, {over, false}, {std::string(maxClipBytes, 'c'), true}};
  for (auto& c : cases) {
    cb->copyText("marker");
    recv(c.body);
    EXPECT_EQ(cb->current(), c.written ? c.body : "marker") << c.body.size();
  }
}

TEST_F(ClipSyncTest, ZeroCharacterCutsTheWrittenTextWithoutEcho) {
  start();
  recv(std::string("ab\0cd", 5));
  EXPECT_EQ(cb->current(), "ab");
  ticks(3);
  EXPECT_EQ(sent(), texts{});
}

TEST_F(ClipSyncTest, FailedReadsAndWritesAreNotRetriedAndLoseNothingElse) {
  start();
  cb->failReads(true);
  cb->copyText("unreadable");
  ticks(3);
  cb->failReads(false);
  ticks(3);
  EXPECT_EQ(sent(), texts{});

  cb->failWrites(true);
  recv("first try");
  EXPECT_EQ(cb->current(), "unreadable");
  cb->failWrites(false);
  // The failed text was not remembered, so the same text can still arrive.
  recv("first try");
  EXPECT_EQ(cb->current(), "first try");
  ticks(3);
  EXPECT_EQ(sent(), texts{});
}

TEST_F(ClipSyncTest, PeerTextLandingDuringAReadWins) {
  start();
  cb->duringRead([this] {
    cb->duringRead(nullptr);
    recv("peer's newer text");
  });
  cb->copyText("older local text");
  ticks(3);
  EXPECT_EQ(cb->current(), "peer's newer text");
  EXPECT_EQ(sent(), texts{});
}

}  // namespace
}  // namespace yarvo
