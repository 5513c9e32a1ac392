// The X11 clipboard backend against real X clients on a private Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/clipboard.h"
#include "x11_helpers.h"

// Last: Xlib's macros (None, Bool, Status) trip up the headers above.
#include <X11/Xlib.h>

namespace yarvo {
namespace {

using test::eventually;
using test::Xvfb;

std::shared_ptr<localClipboard> open(const Xvfb& x, clipboardOptions opt = {}) {
  auto [cb, err] = newClipboard(x.display(), opt);
  EXPECT_FALSE(err) << err.message();
  return cb;
}

TEST(ClipboardX11, ServesWhatWeWriteToOtherPrograms) {
  Xvfb x("320x240x24");
  ASSERT_TRUE(x.ok());
  auto cb = open(x);
  ASSERT_TRUE(cb);

  struct {
    std::string written, target, pasted;
  } cases[] = {
      {"plain text", "UTF8_STRING", "plain text"},
      {"h\xC3\xA9llo \xE2\x9C\x93", "UTF8_STRING", "h\xC3\xA9llo \xE2\x9C\x93"},
      {"h\xC3\xA9llo \xE2\x9C\x93", "TEXT", "h\xC3\xA9llo \xE2\x9C\x93"},
      {"h\xC3\xA9llo \xE2\x9C\x93", "STRING", "h\xE9llo ?"},
      {std::string("ab\0cd", 5), "UTF8_STRING", "ab"},
      {"a\xFF" "b\xED\xA0\x80", "UTF8_STRING", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(cb->writeClip(c.written));
    EXPECT_EQ(test::xclipPaste(x, c.target), c.pasted) << c.target;
    EXPECT_EQ(cb->readClip(), test::xclipPaste(x));
  }
  std::string targets = test::xclipPaste(x, "TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) EXPECT_NE(targets.find(t), std::string::npos) << t;
}

TEST(ClipboardX11, CountsOtherProgramsChangesButNotOurOwn) {
  Xvfb x("320x240x24");
  ASSERT_TRUE(x.ok());
  auto cb = open(x);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->readClip(), std::nullopt);  // nobody owns the clipboard yet

  auto s0 = cb->seq();
  auto file = test::writeTemp("from xclip \xE2\x82\xAC");
  test::xclipCopy(x, file);
  ASSERT_TRUE(eventually([&] { return cb->seq() != s0; }));
  EXPECT_EQ(cb->readClip(), "from xclip \xE2\x82\xAC");

  ASSERT_TRUE(cb->writeClip("ours"));
  auto s1 = cb->seq();
  EXPECT_NE(s1, s0);
  // The server's notice of our own ownership must not count a second time.
  EXPECT_EQ(test::xclipPaste(x), "ours");
  usleep(200 * 1000);
  EXPECT_EQ(cb->seq(), s1);

  // Something that is not text: a change, but nothing to read.
  auto img = test::writeTemp(std::string("\x89PNG\r\n\x1a\n", 8));
  x.sh("xclip -selection clipboard -t image/png -i " + img + " >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] { return cb->seq() != s1; }));
  EXPECT_EQ(cb->readClip(), std::nullopt);
  unlink(file.c_str());
  unlink(img.c_str());
}

TEST(ClipboardX11, LargeTextsTravelInPiecesBothWays) {
  Xvfb x("320x240x24");
  ASSERT_TRUE(x.ok());
  clipboardOptions small;
  small.chunk = 64 * 1024;
  auto server = open(x, small);
  auto reader = open(x);
  ASSERT_TRUE(server && reader);

  std::string big;
  for (int i = 0; big.size() < 1048576; ++i) big += "line " + std::to_string(i) + " \xC3\xA4\xE2\x82\xAC\n";
  ASSERT_TRUE(server->writeClip(big));
  EXPECT_EQ(reader->readClip(), big);  // our INCR reader against our INCR server
  EXPECT_EQ(test::xclipPaste(x), big);  // and a third-party reader

  auto file = test::writeTemp(big + big);
  auto s = reader->seq();
  test::xclipCopy(x, file);
  ASSERT_TRUE(eventually([&] { return reader->seq() != s; }));
  EXPECT_EQ(reader->readClip(), big + big);

  clipboardOptions tiny;
  tiny.maxRead = 1000;
  EXPECT_EQ(open(x, tiny)->readClip(), std::nullopt);
  unlink(file.c_str());
}

TEST(ClipboardX11, ReadGivesUpOnAnOwnerThatNeverAnswers) {
  Xvfb x("320x240x24");
  ASSERT_TRUE(x.ok());
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);

  clipboardOptions opt;
  opt.readTimeout = std::chrono::milliseconds(200);
  auto cb = open(x, opt);
  ASSERT_TRUE(cb);
  auto read = std::async(std::launch::async, [&] { return cb->readClip(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read hangs";
  EXPECT_EQ(read.get(), std::nullopt);
  // Still usable afterwards.
  EXPECT_TRUE(cb->writeClip("after"));
  EXPECT_EQ(test::xclipPaste(x), "after");
  XCloseDisplay(d);
}

TEST(ClipboardX11, OutlivesTheDisplayServer) {
  auto x = std::make_unique<Xvfb>("320x240x24");
  ASSERT_TRUE(x->ok());
  auto cb = open(*x);
  ASSERT_TRUE(cb && cb->writeClip("soon gone"));
  x.reset();
  // Xlib would end the whole process here by default.
  EXPECT_TRUE(eventually([&] { return !cb->writeClip("nobody there"); }));
  EXPECT_EQ(cb->readClip(), std::nullopt);
}

}  // namespace
}  // namespace yarvo
