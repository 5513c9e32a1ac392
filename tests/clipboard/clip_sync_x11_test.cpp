// Two sides of a session, each on its own X display with its own clipboard
// backend, joined directly where the session would put its connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "clipboard/clip_sync.h"
#include "clipwatch.h"
#include "testutil.h"
#include "x11_helpers.h"

namespace yarvo {
namespace {

using test::eventually;
using test::Xvfb;

struct side {
  std::shared_ptr<localClipboard> cb;
  std::shared_ptr<clipSync> sync;
  std::atomic<int> sends{0};
};

awaitable<Error> deliver(side* from, side* to, std::string text) {
  from->sends++;
  co_await to->sync->recv(std::move(text));
  co_return Error::none();
}

awaitable<void> watch(std::shared_ptr<clipSync> s, Signal* done) {
  co_await s->run(*done, [] { return true; });
}

TEST(ClipSyncX11, TextCopiedOnEitherDisplayAppearsOnTheOtherAndNotBack) {
  Xvfb xa("320x240x24"), xb("320x240x24");
  ASSERT_TRUE(xa.ok() && xb.ok());
  auto pre = test::writeTemp("already there");
  test::xclipCopy(xa, pre);
  // xclip takes the selection in a request it may not have flushed when the
  // command returns; a sync that started first would see this text arrive
  // as a new copy and send it.
  ASSERT_TRUE(eventually([&] { return test::xclipPaste(xa) == "already there"; }));

  side a, b;
  auto ra = newClipboard(xa.display()), rb = newClipboard(xb.display());
  ASSERT_TRUE(ra.value && rb.value);
  auto wa = std::make_shared<test::watchedClipboard>(ra.value);
  auto wb = std::make_shared<test::watchedClipboard>(rb.value);
  a.cb = wa;
  b.cb = wb;
  clipTiming fast{std::chrono::milliseconds(50)};
  a.sync = newClipSync(a.cb, [&](std::string t) { return deliver(&a, &b, std::move(t)); }, fast);
  b.sync = newClipSync(b.cb, [&](std::string t) { return deliver(&b, &a, std::move(t)); }, fast);

  test::IoFixture io;
  Signal done(io.ex());
  std::atomic<int> running{2};
  for (auto* s : {&a, &b})
    asio::co_spawn(io.io, watch(s->sync, &done), [&](std::exception_ptr) { running--; });
  ASSERT_TRUE(wa->waitWatched() && wb->waitWatched());

  auto one = test::writeTemp("copied on A \xE2\x9C\x93");
  test::xclipCopy(xa, one);
  EXPECT_TRUE(eventually([&] { return test::xclipPaste(xb) == "copied on A \xE2\x9C\x93"; }));
  usleep(300 * 1000);
  EXPECT_EQ(a.sends, 1);
  EXPECT_EQ(b.sends, 0);

  auto two = test::writeTemp("copied on B");
  test::xclipCopy(xb, two);
  EXPECT_TRUE(eventually([&] { return test::xclipPaste(xa) == "copied on B"; }));
  usleep(300 * 1000);
  EXPECT_EQ(a.sends, 1);
  EXPECT_EQ(b.sends, 1);
  EXPECT_EQ(test::xclipPaste(xb), "copied on B");

  done.fire();
  EXPECT_TRUE(eventually([&] { return running == 0; }));
  for (auto& f : {pre, one, two}) unlink(f.c_str());
}

}  // namespace
}  // namespace yarvo
