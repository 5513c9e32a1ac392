// Host and viewer over loopback on the fake platform, with timings cut to
// milliseconds. Each test speaks to a real host, either through the real
// viewer or through a bare connection when it needs to see the raw messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "capture/capturer.h"
#include "files/transfers.h"
#include "host/host.h"
#include "log/log.h"
#include "network/direct.h"
#include "network/network.h"
#include "stream/tcp.h"
#include "platform/clipboard.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "proto/messages.h"
#include "testutil.h"
#include "clipwatch.h"
#include "viewer/viewer.h"
#include "xvfb.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

hostTiming fastHost() {
  hostTiming t;
  t.hello = 2s;
  t.read = 1500ms;
  t.ask = 300ms;
  t.refuseLinger = 30ms;
  t.byeLinger = 30ms;
  t.ping = 200ms;
  t.lockout = 400ms;
  t.acceptRetry = 50ms;
  t.pace = 5ms;
  t.grabRetry = 30ms;
  t.ackWait = 250ms;
  t.clipPoll = 50ms;
  t.live = {.quiet = 100ms, .lost = 1500ms};
  return t;
}

viewerTiming fastViewer() {
  viewerTiming t;
  t.dial = 2s;
  t.answer = 3s;
  t.read = 1500ms;
  t.ping = 200ms;
  t.byeLinger = 30ms;
  t.clipPoll = 50ms;
  t.live = {.quiet = 100ms, .lost = 1500ms};
  return t;
}

// A file that cannot be opened reads as an empty string, so a caller that polls for text just
// finds nothing yet.
std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Kind 0 means that no message came: the body is empty when the dial failed and holds the error
// text when the read did.
struct Answer {
  std::uint8_t kind = 0;
  std::string body;
};

// A bare viewer: dials, says hello, returns the first answer and keeps the
// connection in *keep when asked.
awaitable<Answer> sayHello(std::string addr, std::string pass, std::string name,
                           std::shared_ptr<conn>* keep) {
  auto d = co_await tcpDial(addr, Clock::now() + 2s);
  if (!d.ok()) co_return Answer{};
  auto k = newConn(d.value);
  // The viewer ID is the same for every call, so callers in these tests differ only in name and
  // password.
  co_await k->SendJSON(msgHello, encode(helloMsg{1, name, "111222333", pass}));
  k->stream().setReadDeadline(Clock::now() + 3s);
  auto r = co_await k->Read();
  // A kept connection still carries the 3s deadline set above, so a caller that goes on reading
  // must set its own. Without keep the connection is closed at once, which also ends a session
  // that was just admitted.
  if (keep)
    *keep = k;
  else
    k->Close(Error::none());
  if (!r.ok()) co_return Answer{0, r.err.message()};
  co_return Answer{r.value.kind, std::string(r.value.body.begin(), r.value.body.end())};
}

// Reads frames until one of `kind` arrives (or the time runs out); returns
// every frame read, in order.
awaitable<std::vector<Frame>> readUntil(std::shared_ptr<conn> k, std::uint8_t kind, Clock::duration limit) {
  std::vector<Frame> out;
  // One end time covers the whole wait, so a steady flow of other messages cannot stretch it. When
  // time runs out or the connection closes, the frames read so far are returned, and callers must
  // check the list before indexing.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    k->stream().setReadDeadline(end);
    auto r = co_await k->Read();
    if (!r.ok()) break;
    // Pings come at any moment; leaving them out lets the tests rely on the position of a frame in
    // the list.
    if (r.value.kind == msgPing) continue;
    out.push_back(r.value);
    if (r.value.kind == kind) break;
  }
  co_return out;
}

struct Rec {
  int x, y, w, h;
};
// The first eight bytes are x, y, width and height, each two bytes with the high one first: 01 40
// is 1*256 + 64 = 320. A body that is too short gives -1, which no real field can equal.
Rec header(const Bytes& b) {
  if (b.size() < 8) return {-1, -1, -1, -1};
  auto u16 = [&](int i) { return (b[i] << 8) | b[i + 1]; };
  return {u16(0), u16(2), u16(4), u16(6)};
}

class HostRig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("yarvo-host-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dirGone.path = dir;
    fs::remove_all(dir);
    fs::create_directories(dir / "host");
    fs::create_directories(dir / "viewer");
    logOpen((dir / "yarvo.log").string());
    hostApp = std::make_unique<App>((dir / "host").string(), loadConfig((dir / "host").string()));
    hostApp->NewPassword();
    viewApp = std::make_unique<App>((dir / "viewer").string(), loadConfig((dir / "viewer").string()));
    viewApp->net = newDirectNet(io.ex(), "0");
    Platform p;
    p.screen = &screen;
    p.input = &input;
    p.clipboard = hostWatch;
    h = std::make_unique<host>(*hostApp, p, fastHost());
    h->setDownloads((dir / "host-downloads").string());
    Platform vp;
    vp.clipboard = viewWatch;
    v = std::make_unique<viewer>(*viewApp, vp, fastViewer());
    v->setDownloads((dir / "viewer-downloads").string());
    auto l = tcpListen(io.ex(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener = l.value;
    addr = listener->addr();
    stop = std::make_unique<Signal>(io.ex());
    asio::co_spawn(io.io, h->serve(listener, stop.get()), asio::detached);
  }
  void TearDown() override {
    io.run([](host* h, viewer* v) -> awaitable<void> {
      co_await v->disconnect();
      co_await h->disconnect();
      co_await sleepFor(100ms);
    }(h.get(), v.get()));
    stop->fire();
    listener->close();
    io.run(sleepFor(50ms));
  }

  std::string log() { return readFile(dir / "yarvo.log"); }

  // Waits (briefly) until the host shows a session or a request.
  bool waitFor(std::function<bool()> cond, Clock::duration limit = 3s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      // This blocks the calling thread, so waitFor belongs in the test body. Coroutines use
      // sleepFor in a loop instead, which leaves the executor free.
      std::this_thread::sleep_for(5ms);
    }
    // The condition may have come true during the last sleep, so it is tried once more after the
    // time is up.
    return cond();
  }

  test::IoFixture io;
  test::removedAtEnd dirGone;
  fs::path dir;
  FakeScreen screen{320, 200};
  FakeInput input;
  std::shared_ptr<fakeClipboard> hostClip = std::make_shared<fakeClipboard>();
  std::shared_ptr<fakeClipboard> viewClip = std::make_shared<fakeClipboard>();
  std::shared_ptr<test::watchedClipboard> hostWatch = std::make_shared<test::watchedClipboard>(hostClip);
  std::shared_ptr<test::watchedClipboard> viewWatch = std::make_shared<test::watchedClipboard>(viewClip);
  std::unique_ptr<App> hostApp, viewApp;
  std::unique_ptr<host> h;
  std::unique_ptr<viewer> v;
  ListenerPtr listener;
  std::string addr;
  std::unique_ptr<Signal> stop;
};

}  // namespace

TEST_F(HostRig, WrongPasswordsLockTheCallerOut) {
  auto pass = hostApp->Password();
  auto a = addr;
  io.run([](std::string a, std::string pass) -> awaitable<void> {
    // Four wrong, one right, then the count starts again at one: four more
    // wrong ones and the fifth are all answered, the sixth is locked out.
    for (int i = 0; i < 4; ++i) EXPECT_EQ((co_await sayHello(a, "wrong", "t", nullptr)).body, "Wrong password.");
    std::shared_ptr<conn> k;
    auto ok = co_await sayHello(a, pass, "t", &k);
    EXPECT_EQ(ok.kind, msgHelloOK);
    // The bye and the pause let the host give up the session before the next caller arrives.
    co_await k->Send(msgBye, std::string_view("viewer left"));
    co_await sleepFor(100ms);
    k->Close(Error::none());
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ((co_await sayHello(a, "wrong", "t", nullptr)).body, "Wrong password.") << "attempt " << i + 1;
    auto locked = co_await sayHello(a, pass, "t", nullptr);  // not even checked
    EXPECT_EQ(locked.kind, msgRefused);
    // The text keeps its 5 minutes although the lock-out was cut to 400ms; the wait below goes by
    // the shortened time.
    EXPECT_EQ(locked.body, "Too many wrong passwords. Try again in 5 minutes.");
    co_await sleepFor(500ms);  // the (shortened) lock-out passes
    std::shared_ptr<conn> k2;
    EXPECT_EQ((co_await sayHello(a, pass, "t", &k2)).kind, msgHelloOK);
    k2->Close(Error::none());
    co_await sleepFor(100ms);
    // The right password cleared the entry: one wrong is just wrong.
    EXPECT_EQ((co_await sayHello(a, "wrong", "t", nullptr)).body, "Wrong password.");
  }(a, pass));
}

TEST_F(HostRig, AskingTheLocalUser) {
  auto a = addr;
  host* hp = h.get();
  io.run([](std::string a, host* h) -> awaitable<void> {
    // Nobody answers.
    auto r = co_await sayHello(a, "", "asker", nullptr);
    EXPECT_EQ(r.body, "The other side did not accept.");

    // While a request waits, anyone else is told the PC is busy.
    auto ex = co_await asio::this_coro::executor;
    auto first = std::make_shared<Answer>();
    auto keep = std::make_shared<std::shared_ptr<conn>>();
    spawnDetached(ex, [](std::string a, std::shared_ptr<Answer> out,
                         std::shared_ptr<std::shared_ptr<conn>> keep) -> awaitable<void> {
      *out = co_await sayHello(a, "", "asker", keep.get());
    }(a, first, keep));
    co_await test::becomesTrue([&] { return h->state().pending.has_value(); });
    EXPECT_TRUE(h->state().pending.has_value());
    EXPECT_EQ((co_await sayHello(a, "anything", "other", nullptr)).body, "This PC is already in a session.");
    h->answer(true);
    h->answer(false);  // the second answer is dropped
    co_await test::becomesTrue([&] { return first->kind != 0; });
    EXPECT_EQ(first->kind, msgHelloOK);
    // In session: still busy.
    EXPECT_EQ((co_await sayHello(a, "", "third", nullptr)).body, "This PC is already in a session.");
    (*keep)->Close(Error::none());
  }(a, hp));
  h->answer(true);  // no request pending: nothing happens
}

TEST_F(HostRig, LongNamesAreCutAndControlOffOnlyCounts) {
  // Two displays of 160x200 side by side fill the fake screen of 320x200, so the width alone tells
  // a single display from the whole picture.
  screen.setDisplays({Rect{0, 0, 160, 200}, Rect{160, 0, 320, 200}});
  auto a = addr;
  auto pass = hostApp->Password();
  std::string longName(70, 'n');
  std::shared_ptr<conn> k;
  io.run([](std::string a, std::string pass, std::string name, std::shared_ptr<conn>* k) -> awaitable<void> {
    EXPECT_EQ((co_await sayHello(a, pass, name, k)).kind, msgHelloOK);
  }(a, pass, longName, &k));
  ASSERT_TRUE(waitFor([&] { return h->state().sess.has_value(); }));
  EXPECT_EQ(h->state().sess->peer, std::string(60, 'n'));

  h->setControl(false);
  // The counter is shared by the whole process and earlier tests may have raised it, so only the
  // difference counts.
  auto before = inputCount.load();
  io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
    co_await k->SendJSON(msgInput, encode(inputMsg{"mm", 0.5, 0.5, 0, 0, ""}));
    co_await k->SendJSON(msgInput, encode(inputMsg{"disp", 0, 0, 0, 1, ""}));
    // The switch shows up as a screen message before the new display's tiles.
    bool sawScreen = false;
    for (int i = 0; i < 400 && !sawScreen; ++i) {
      k->stream().setReadDeadline(Clock::now() + 2s);
      auto f = co_await k->Read();
      if (!f.ok()) break;
      if (f.value.kind == msgPing) continue;
      // Updates of the first display may come before the switch. They are acknowledged so that the
      // host can go on to the next one.
      if (f.value.kind == msgFrameEnd) co_await k->Send(msgAck, std::string_view{});
      if (f.value.kind == msgScreen) {
        sawScreen = true;
        auto m = decode<helloOK>(std::span<const std::uint8_t>(f.value.body));
        EXPECT_EQ(m.value.Display, 1);
        EXPECT_EQ(m.value.W, 160);
        EXPECT_EQ(m.value.Displays, 2);
        auto next = co_await k->Read();
        while (next.ok() && next.value.kind == msgPing) next = co_await k->Read();
        EXPECT_EQ(next.value.kind, msgTiles);
        auto rec = header(next.value.body);
        EXPECT_EQ(rec.w, 160);  // a full update of the new display
        EXPECT_EQ(rec.h, 200);
      }
    }
    EXPECT_TRUE(sawScreen);
  }(k));
  // The mouse move is counted although it is not carried out. The display request is not counted,
  // and it works with control off.
  EXPECT_EQ(inputCount.load(), before + 1);
  EXPECT_TRUE(input.calls().empty());
  k->Close(Error::none());
}

TEST_F(HostRig, ScreenStreamMessages) {
  auto a = addr;
  auto pass = hostApp->Password();
  std::shared_ptr<conn> k;
  io.run([](std::string a, std::string pass, std::shared_ptr<conn>* k) -> awaitable<void> {
    EXPECT_EQ((co_await sayHello(a, pass, "s", k)).kind, msgHelloOK);
  }(a, pass, &k));
  FakeScreen* scr = &screen;
  io.run([](std::shared_ptr<conn> k, FakeScreen* scr) -> awaitable<void> {
    // The first update is full and nothing comes before it but tiles.
    auto first = co_await readUntil(k, msgFrameEnd, 3s);
    // CO_ASSERT_TRUE leaves the coroutine when it fails, so the indexing below it is reached only
    // with enough frames. The least possible here is one tile message and the frame end.
    CO_ASSERT_TRUE(first.size() >= 2u);
    EXPECT_EQ(first[0].kind, msgTiles);
    auto rec = header(first[0].body);
    EXPECT_EQ(rec.w, 320);
    EXPECT_EQ(rec.h, 200);

    // Without an acknowledgement the host waits, then sends a full update again.
    auto t0 = Clock::now();
    auto again = co_await readUntil(k, msgFrameEnd, 3s);
    // ackWait is 250ms, but the host starts counting before this side has read the frame end. The
    // lower bound of 200ms leaves room for that.
    EXPECT_GE(Clock::now() - t0, 200ms);
    CO_ASSERT_TRUE(!again.empty());
    EXPECT_EQ(header(again[0].body).w, 320);

    // A request for a display that does not exist is dropped quietly.
    co_await k->SendJSON(msgInput, encode(inputMsg{"disp", 0, 0, 0, 1, ""}));
    co_await k->Send(msgAck, std::string_view{});
    scr->fill(Rect{0, 0, 10, 10}, 0xff0000);
    auto small = co_await readUntil(k, msgFrameEnd, 3s);
    for (auto& f : small) EXPECT_NE(f.kind, msgScreen);
    CO_ASSERT_TRUE(!small.empty());
    // The changed area is only 10 pixels wide, yet the update covers 64: changes go out as whole
    // tiles, not as exact rectangles.
    EXPECT_EQ(header(small[0].body).w, 64);  // only the changed tile

    // A resolution change: the screen message comes before the full update.
    co_await k->Send(msgAck, std::string_view{});
    scr->resize(256, 128);
    auto resized = co_await readUntil(k, msgFrameEnd, 3s);
    CO_ASSERT_TRUE(resized.size() >= 2u);
    // The viewer has to learn the new size before it gets tiles that are laid out for it.
    EXPECT_EQ(resized[0].kind, msgScreen);
    auto m = decode<helloOK>(std::span<const std::uint8_t>(resized[0].body));
    EXPECT_EQ(m.value.W, 256);
    EXPECT_EQ(m.value.H, 128);
    EXPECT_EQ(resized[1].kind, msgTiles);
    EXPECT_EQ(header(resized[1].body).w, 256);
  }(k, scr));
  k->Close(Error::none());
}

TEST_F(HostRig, EndingFromEitherSide) {
  auto a = addr;
  auto pass = hostApp->Password();
  viewer* vp = v.get();
  host* hp = h.get();
  io.run([](viewer* v, host* h, std::string a, std::string pass) -> awaitable<void> {
    EXPECT_FALSE(co_await v->connect(a, pass));
    auto s = v->current();
    EXPECT_TRUE(s);
    EXPECT_EQ(s->w.load(), 320);
    // A second connect while connected is refused.
    EXPECT_EQ((co_await v->connect(a, pass)).message(), "already connecting or connected");
    co_await h->disconnect();
    co_await test::becomesTrue([&] { return !v->current(); });
    EXPECT_FALSE(v->current());
    EXPECT_EQ(s->ended(), "The other side ended the session");
    // The last event is the end, with that reason.
    std::string last;
    while (auto e = s->events.tryReceive())
      if (e->tag == 'J') last.assign(e->body.begin(), e->body.end());
    EXPECT_NE(last.find("\"end\""), std::string::npos);
    EXPECT_NE(last.find("The other side ended the session"), std::string::npos);

    // Now the viewer leaves. The host lets go of the first session (its held
    // input first) a moment after the viewer saw the end: until then it is
    // still busy, so wait for that rather than race it.
    co_await test::becomesTrue([&] { return !h->state().sess; });
    auto again = co_await v->connect(a, pass);
    CO_ASSERT_TRUE(!again);
    auto s2 = v->current();
    CO_ASSERT_TRUE(s2);
    co_await test::becomesTrue([&] { return h->state().sess.has_value(); });
    co_await v->disconnect();
    co_await test::becomesTrue([&] { return !(h->state().sess || v->current()); });
    EXPECT_EQ(s2->ended(), "You ended the session");
    EXPECT_FALSE(h->state().sess);
  }(vp, hp, a, pass));
  EXPECT_TRUE(waitFor([&] { return log().find("session ended: viewer left") != std::string::npos; }));
  auto text = log();
  EXPECT_NE(text.find("session ended: host ended"), std::string::npos) << "LOG:" << text;
  EXPECT_NE(text.find("session from "), std::string::npos);
}

TEST_F(HostRig, ViewerRefusalsAndOwnID) {
  auto a = addr;
  viewer* vp = v.get();
  std::string own = viewApp->ID();
  io.run([](viewer* v, std::string a, std::string own) -> awaitable<void> {
    // The host's refusal text comes back unchanged as the message of connect's error.
    EXPECT_EQ((co_await v->connect(a, "nope")).message(), "Wrong password.");
    EXPECT_EQ((co_await v->connect(own, "x")).message(), "that is this PC's own ID");
    EXPECT_FALSE(v->current());
  }(vp, a, own));
}

TEST_F(HostRig, PingsKeepAnIdleSessionAlive) {
  auto a = addr;
  auto pass = hostApp->Password();
  viewer* vp = v.get();
  io.run([](viewer* v, std::string a, std::string pass) -> awaitable<void> {
    EXPECT_FALSE(co_await v->connect(a, pass));
    auto s = v->current();
    // Drain events and acknowledge nothing: after the first update the host
    // sends only full refreshes on time-out; pings carry the quiet time.
    co_await sleepFor(3s);  // twice the read time-out
    // With a read time-out of 1500ms on both sides, a session without traffic would have ended by
    // now.
    EXPECT_TRUE(v->current());
    EXPECT_TRUE(s->ended().empty());
  }(vp, a, pass));
  EXPECT_TRUE(h->state().sess.has_value());
}

TEST_F(HostRig, OversizedFrameEndsTheSessionOnBothSides) {
  auto a = addr;
  auto pass = hostApp->Password();
  std::shared_ptr<conn> k;
  io.run([](std::string a, std::string pass, std::shared_ptr<conn>* k) -> awaitable<void> {
    EXPECT_EQ((co_await sayHello(a, pass, "big", k)).kind, msgHelloOK);
    // A header announcing one byte over the limit, written straight to the stream.
    std::uint8_t hdr[5] = {msgClip, 0x01, 0x00, 0x00, 0x01};
    // Written past Send so that the length is free to be wrong: one kind byte, then four length
    // bytes with the high one first, 0x01000001 or 16 MiB plus one. No body follows, so the host
    // has to refuse on the header alone.
    co_await (*k)->stream().writeAll(asio::buffer(hdr));
    auto rest = co_await readUntil(*k, 0xff, 3s);  // runs until the host closes
    (void)rest;
  }(a, pass, &k));
  EXPECT_TRUE(waitFor([&] { return !h->state().sess.has_value(); }));
  EXPECT_TRUE(waitFor([&] { return log().find("session ended: message too big") != std::string::npos; })) << log();
  k->Close(Error::none());
}

TEST_F(HostRig, ClipboardTextFollowsTheHostsSwitch) {
  auto a = addr;
  auto pass = hostApp->Password();
  hostClip->copyText("there before the session");
  viewer* vp = v.get();
  io.run([](viewer* v, std::string a, std::string pass) -> awaitable<void> {
    EXPECT_FALSE(co_await v->connect(a, pass));
  }(vp, a, pass));
  ASSERT_TRUE(waitFor([&] { return h->state().sess.has_value(); }));
  // A text copied before watching begins counts as already there and is not sent. Both sides must
  // be watching before the first copy below.
  ASSERT_TRUE(hostWatch->waitWatched() && viewWatch->waitWatched());
  EXPECT_NE(viewClip->current(), std::optional<std::string>("there before the session"));

  viewClip->copyText("from the viewer");
  EXPECT_TRUE(waitFor([&] { return hostClip->current() == std::optional<std::string>("from the viewer"); }));
  hostClip->copyText("from the host");
  EXPECT_TRUE(waitFor([&] { return viewClip->current() == std::optional<std::string>("from the host"); }));

  // Sharing off: nothing crosses in either direction.
  h->setClipboard(false);
  viewClip->copyText("kept on the viewer");
  hostClip->copyText("kept on the host");
  // 400ms is eight rounds of the 50ms clipPoll, enough for a text to cross if sharing were still
  // on.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(hostClip->current(), std::optional<std::string>("kept on the host"));
  EXPECT_EQ(viewClip->current(), std::optional<std::string>("kept on the viewer"));
}

// Two real X clipboards, one per display, joined by a real session.
TEST(SessionX11, ClipboardCrossesBetweenDisplays) {
  test::Xvfb xa("640x480x24"), xb("640x480x24");
  ASSERT_TRUE(xa.ok() && xb.ok());
  auto ca = newClipboard(xa.display());
  auto cb = newClipboard(xb.display());
  ASSERT_TRUE(ca.ok() && cb.ok());

  // Declared before the apps, the host and the viewer, so that it outlives them when the test
  // ends.
  test::IoFixture io;
  auto dir = fs::temp_directory_path() / ("yarvo-clipx11-" + std::to_string(::getpid()));
  fs::create_directories(dir / "h");
  fs::create_directories(dir / "v");
  App hostApp((dir / "h").string(), loadConfig((dir / "h").string()));
  hostApp.NewPassword();
  App viewApp((dir / "v").string(), loadConfig((dir / "v").string()));
  viewApp.net = newDirectNet(io.ex(), "0");
  FakeScreen screen(128, 128);
  Platform hp;
  hp.screen = &screen;
  auto wa = std::make_shared<test::watchedClipboard>(ca.value);
  hp.clipboard = wa;
  host h(hostApp, hp, fastHost());
  h.setDownloads((dir / "hd").string());
  Platform vp;
  auto wb = std::make_shared<test::watchedClipboard>(cb.value);
  vp.clipboard = wb;
  viewer v(viewApp, vp, fastViewer());
  v.setDownloads((dir / "vd").string());
  auto l = tcpListen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Signal stop(io.ex());
  asio::co_spawn(io.io, h.serve(l.value, &stop), asio::detached);
  io.run([](viewer* v, std::string a, std::string pass) -> awaitable<void> {
    EXPECT_FALSE(co_await v->connect(a, pass));
  }(&v, l.value->addr(), hostApp.Password()));
  EXPECT_TRUE(wa->waitWatched() && wb->waitWatched());

  // Reads through xclip, a separate X client, and so sees what another program would get when
  // pasting. The time limit keeps a clipboard owner that does not answer from hanging the test;
  // the result is then empty.
  auto readOn = [](const test::Xvfb& x) {
    std::string out;
    std::string cmd = "DISPLAY=" + x.display() + " timeout 2 xclip -selection clipboard -o 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  auto waitText = [&](const test::Xvfb& x, const std::string& want) {
    // Tries 60 times with 50ms between, so at least 3s pass before it gives up; the run time of
    // xclip comes on top.
    for (int i = 0; i < 60; ++i) {
      if (readOn(x) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto setOn = [](const test::Xvfb& x, const std::string& text) {
    // The text becomes a printf format inside single quotes in a shell command, so it must not
    // contain quotes, percent signs or backslashes. The result is the exit status, 0 for success.
    std::string cmd = "printf '" + text + "' | xclip -display " + x.display() + " -selection clipboard";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(setOn(xa, "hello from A"), 0);
  EXPECT_TRUE(waitText(xb, "hello from A"));
  ASSERT_EQ(setOn(xb, "and back from B"), 0);
  EXPECT_TRUE(waitText(xa, "and back from B"));
  // Neither side bounces the other's text back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readOn(xb), "and back from B");
  EXPECT_EQ(readOn(xa), "and back from B");

  // The same order as in TearDown: end the session, stop serve, then give it time to return before
  // the locals it uses go out of scope.
  io.run([](viewer* v) -> awaitable<void> { co_await v->disconnect(); }(&v));
  stop.fire();
  l.value->close();
  io.run(sleepFor(100ms));
  fs::remove_all(dir);
}

TEST_F(HostRig, AFileFromTheHostIsAnnouncedToThePage) {
  auto a = addr;
  auto pass = hostApp->Password();
  viewer* vp = v.get();
  host* hp = h.get();
  io.run([](viewer* v, host* h, std::string a, std::string pass) -> awaitable<void> {
    EXPECT_FALSE(co_await v->connect(a, pass));
    auto vs = v->current();
    co_await test::becomesTrue([&] { return h->current() != nullptr; });
    auto hs = h->current();
    CO_ASSERT_TRUE(hs != nullptr);
    auto sent = std::make_shared<bool>(false);
    auto err = co_await hs->files->Send(*hs->k, "notes.txt", 3, [sent]() -> awaitable<Result<Bytes>> {
      if (*sent) co_return Result<Bytes>{};
      *sent = true;
      co_return Result<Bytes>{Bytes{'a', 'b', 'c'}, Error::none()};
    });
    EXPECT_FALSE(err);
    // One "file" event with the name and the full path of what landed.
    int files = 0;
    std::string path;
    for (int i = 0; i < 100; ++i) {
      auto r = co_await receiveFor(vs->events, 10ms);
      if (r.why != Wake::item || r.item->tag != 'J') continue;
      auto j = nlohmann::json::parse(r.item->body.begin(), r.item->body.end());
      if (j["t"] != "file") continue;
      files++;
      EXPECT_EQ(j["name"], "notes.txt");
      path = j["path"];
    }
    EXPECT_EQ(files, 1);
    EXPECT_EQ(readFile(path), "abc");
    EXPECT_TRUE(v->current() != nullptr);
    EXPECT_TRUE(vs->ended().empty());
  }(vp, hp, a, pass));
}
