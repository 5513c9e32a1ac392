// What a viewer asks of a running session beyond the picture: a quality
// choice, chat both ways, Ctrl+Alt+Del, and coming back after a lost link.
#include <gtest/gtest.h>

#include "host/sas.h"
#include "input/keys.h"
#include "platform/fake/input_fake.h"
#include "rig.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

// The first luminance quantiser of a JPEG (its DC step): 10 at quality 70,
// 6 at 80 and 23 at 35 with the standard tables. 0 when there is none.
int dcStep(const Bytes& jpeg) {
  // The search stops at the first quantiser table marker, FF DB. After it come two length bytes
  // and one byte for precision and table number, so the first step sits five bytes past the start
  // of the marker. The bound i + 5 keeps that read inside the data, and a body shorter than six
  // bytes gives 0.
  for (std::size_t i = 0; i + 5 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
  return 0;
}

// Reads one update; returns the DC steps of its tiles (empty on a failure).
awaitable<std::vector<int>> nextUpdate(std::shared_ptr<conn> k) {
  std::vector<int> steps;
  for (;;) {
    // The deadline is set anew before each read, so 3s limits the gap between two messages and not
    // the whole update.
    k->stream().setReadDeadline(Clock::now() + 3s);
    auto f = co_await k->Read();
    // Steps gathered so far are dropped on a failure, so an update that broke off halfway cannot
    // pass for a whole one.
    if (!f.ok()) co_return std::vector<int>{};
    if (f.value.kind == msgFrameEnd) co_return steps;
    // A tile's body starts with eight bytes of position and size, so nine is the least that holds
    // any picture data. Other kinds of message are skipped, since they may arrive between tiles.
    if (f.value.kind != msgTiles || f.value.body.size() < 9) continue;
    steps.push_back(dcStep(Bytes(f.value.body.begin() + 8, f.value.body.end())));
  }
}

awaitable<void> sendMode(std::shared_ptr<conn> k, int mode) {
  const std::uint8_t b = static_cast<std::uint8_t>(mode);
  // The span points at b, which lives in the coroutine frame and so stays valid until Send has
  // finished.
  co_await k->Send(msgQuality, std::span<const std::uint8_t>(&b, 1));
}

// Dials and says hello as viewer `id`; the first answer's kind and body.
awaitable<std::pair<std::uint8_t, std::string>> hello(std::string addr, std::string id, std::string pass,
                                                      std::shared_ptr<conn>* keep) {
  auto d = co_await tcpDial(addr, Clock::now() + 2s);
  if (!d.ok()) co_return std::pair<std::uint8_t, std::string>{0, d.err.message()};
  auto k = newConn(d.value);
  co_await k->SendJSON(msgHello, encode(helloMsg{1, "back", id, pass}));
  k->stream().setReadDeadline(Clock::now() + 3s);
  auto r = co_await k->Read();
  // The deadline was meant for the answer alone. It is reset here so that a connection kept for
  // later does not carry it along.
  k->stream().setReadDeadline(Clock::time_point{});
  *keep = k;
  // *keep is already set at this point, even when the read failed; only a failed dial leaves it
  // untouched.
  if (!r.ok()) co_return std::pair<std::uint8_t, std::string>{0, r.err.message()};
  co_return std::pair<std::uint8_t, std::string>{r.value.kind, std::string(r.value.body.begin(), r.value.body.end())};
}

}  // namespace

TEST(SessionFeatures, QualityChoiceHoldsForTheNextUpdates) {
  auto t = test::quickHost();
  // A host that gets no acknowledgement sends a full update again after ackWait. A whole minute
  // keeps such repeats out of this test, so the updates it reads follow from its own
  // acknowledgements, choices and screen changes.
  t.ackWait = 60s;
  test::hostRig rig("quality", nullptr, t);
  auto k = rig.admit();
  ASSERT_TRUE(k);
  FakeScreen* scr = &rig.screen;
  // The pointers are passed as parameters and not captured: parameters are copied into the
  // coroutine frame, while captures stay behind in the lambda object.
  rig.io.run([](std::shared_ptr<conn> k, FakeScreen* scr) -> awaitable<void> {
    // all_of is true for an empty list, so emptiness is tested first; otherwise a failed read in
    // nextUpdate would count as the right quality.
    auto all = [](const std::vector<int>& v, int want) {
      return !v.empty() && std::all_of(v.begin(), v.end(), [want](int s) { return s == want; });
    };
    // The standard table starts with 16. Quality 70 scales it by 200 - 2*70 = 60 percent, and
    // (16*60 + 50) / 100 is 10 in whole numbers. At 80 the scale is 40, giving 6; at 35 it is
    // 5000/35 = 142, giving 23.
    EXPECT_TRUE(all(co_await nextUpdate(k), 10)) << "Auto starts at 70";
    // Sharp: the whole picture again, at 80, without waiting for a change.
    co_await sendMode(k, 1);
    // The acknowledgement goes out after the choice, so the host reads the new quality before it
    // is released to send the next update.
    co_await k->Send(msgAck, std::string_view{});
    auto sharp = co_await nextUpdate(k);
    EXPECT_TRUE(all(sharp, 6));
    EXPECT_GE(sharp.size(), 1u);
    // Fast: changes come at 35; a kind value past the three is ignored.
    co_await sendMode(k, 2);
    // If 3 were taken as a choice it would replace the 2 just sent, and the 23 expected below
    // would not appear.
    co_await sendMode(k, 3);
    co_await k->Send(msgAck, std::string_view{});
    scr->fill(Rect{0, 0, 10, 10}, 0x00ff00);
    EXPECT_TRUE(all(co_await nextUpdate(k), 23));
    // Auto again: back to the steered quality.
    co_await sendMode(k, 0);
    co_await k->Send(msgAck, std::string_view{});
    scr->fill(Rect{100, 100, 110, 110}, 0x0000ff);
    EXPECT_TRUE(all(co_await nextUpdate(k), 10));
  }(k, scr));
  rig.close(k);
}

TEST(SessionFeatures, ChatBothWaysAsCleanText) {
  test::hostRig rig("chat", nullptr);
  auto k = rig.admit();
  ASSERT_TRUE(k);
  host* h = rig.h.get();
  rig.io.run([](std::shared_ptr<conn> k, host* h) -> awaitable<void> {
    co_await k->Send(msgChat, std::string_view("hi <b>\x01\xff\n2"));
    CO_ASSERT_TRUE(co_await test::becomesTrue([&] { auto st = h->state(); return st.sess && !st.sess->chat.empty(); }));
    auto chat = h->state().sess->chat;
    EXPECT_EQ(chat.size(), 1u);
    if (chat.size() == 1) {
      EXPECT_EQ(chat[0]["text"], "hi <b>\xEF\xBF\xBD\n2");
      EXPECT_EQ(chat[0]["mine"], false);
    }

    EXPECT_FALSE(co_await h->sendChat("and back"));
    EXPECT_TRUE(co_await h->sendChat(std::string(kMaxChat + 1, 'x')));
    EXPECT_TRUE(co_await h->sendChat("  \n"));
    for (;;) {
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto f = co_await k->Read();
      if (!f.ok()) {
        ADD_FAILURE() << "no chat message: " << f.err.message();
        break;
      }
      if (f.value.kind == msgFrameEnd) co_await k->Send(msgAck, std::string_view{});
      if (f.value.kind != msgChat) continue;
      EXPECT_EQ(std::string(f.value.body.begin(), f.value.body.end()), "and back");
      break;
    }
    chat = h->state().sess->chat;
    EXPECT_EQ(chat.size(), 2u);
    if (chat.size() == 2) EXPECT_EQ(chat[1]["mine"], true);
  }(k, h));
  rig.close(k);
}

// An older host takes neither chat nor a quality choice, and "sas" is an
// input it does not know: the session goes on as before.
TEST(SessionFeatures, AnOlderHostIgnoresTheNewerKinds) {
  auto t = test::quickHost();
  t.ackWait = 60s;
  t.features = peerFeatures::oldest();
  FakeInput input;
  test::hostRig rig("oldhost", &input, t);
  auto k = rig.admit();
  ASSERT_TRUE(k);
  FakeScreen* scr = &rig.screen;
  rig.io.run([](std::shared_ptr<conn> k, FakeScreen* scr) -> awaitable<void> {
    auto at70 = [](const std::vector<int>& v) {
      return !v.empty() && std::all_of(v.begin(), v.end(), [](int s) { return s == 10; });
    };
    EXPECT_TRUE(at70(co_await nextUpdate(k)));
    co_await sendMode(k, 1);
    co_await k->Send(msgChat, std::string_view("anyone there?"));
    co_await k->Send(msgAck, std::string_view{});
    scr->fill(Rect{0, 0, 10, 10}, 0x00ff00);
    EXPECT_TRUE(at70(co_await nextUpdate(k))) << "still at 70";
  }(k, scr));
  rig.send(k, inputMsg{"sas", 0, 0, 0, 0, ""});
  rig.send(k, inputMsg{"mm", 0.5, 0.5, 0, 0, ""});
  // Input is handled in order: once the move is there, "sas" was too.
  EXPECT_TRUE(rig.waitFor([&] {
    for (auto& c : input.calls())
      if (c.kind == FakeInput::Call::move) return true;
    return false;
  }));
  for (auto& c : input.calls()) EXPECT_NE(c.kind, FakeInput::Call::key);
  EXPECT_TRUE(rig.h->state().sess->chat.empty());
  rig.close(k);
}

TEST(SessionFeatures, CtrlAltDelArrivesAsThreeKeysOnThisPlatform) {
  // Declared before the rig so that it is destroyed after it; the host holds a pointer to it.
  FakeInput input;
  test::hostRig rig("sas", &input);
  auto k = rig.admit();
  ASSERT_TRUE(k);
  rig.send(k, inputMsg{"sas", 0, 0, 0, 0, ""});
  std::vector<std::pair<std::uint16_t, bool>> want;
  for (const char* code : {"ControlLeft", "AltLeft", "Delete"}) want.emplace_back(*lookupKey(code), false);
  // The keys are released in the reverse order of the presses, so Ctrl is held the longest.
  for (const char* code : {"Delete", "AltLeft", "ControlLeft"}) want.emplace_back(*lookupKey(code), true);
  auto keys = [&] {
    std::vector<std::pair<std::uint16_t, bool>> got;
    for (auto& c : input.calls())
      if (c.kind == FakeInput::Call::key) got.emplace_back(c.vk, c.up);
    return got;
  };
  // Waits for at least six key events, then compares the whole list, so an extra or misplaced one
  // fails too.
  EXPECT_TRUE(rig.waitFor([&] { return keys().size() >= want.size(); }));
  EXPECT_EQ(keys(), want);
  // With control off nothing is pressed.
  input.clear();
  rig.h->setControl(false);
  rig.send(k, inputMsg{"sas", 0, 0, 0, 0, ""});
  rig.send(k, inputMsg{"mm", 0.5, 0.5, 0, 0, ""});
  // There is no event to wait for when nothing should happen, so the host gets a fixed time to
  // handle both messages.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(keys().empty());
  rig.close(k);
}

TEST(SessionFeatures, AWindowsHostAnswersCtrlAltDelInWords) {
  FakeInput input;
  test::hostRig rig("sas-win", &input);
  rig.h->setOS("windows");
  auto k = rig.admit();
  ASSERT_TRUE(k);
  rig.send(k, inputMsg{"sas", 0, 0, 0, 0, ""});
  auto said = rig.io.run([](std::shared_ptr<conn> k) -> awaitable<std::string> {
    for (;;) {
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto f = co_await k->Read();
      if (!f.ok()) co_return "no answer: " + f.err.message();
      if (f.value.kind == msgFrameEnd) co_await k->Send(msgAck, std::string_view{});
      if (f.value.kind == msgRefused) co_return std::string(f.value.body.begin(), f.value.body.end());
    }
  }(k));
  EXPECT_EQ(said, "Ctrl+Alt+Del cannot be sent to this PC.");
  // The session goes on, and nothing was pressed.
  EXPECT_TRUE(rig.h->current());
  for (auto& c : input.calls()) EXPECT_NE(c.kind, FakeInput::Call::key);
  rig.close(k);
}

// The host names its system in its hello (the viewer's Keys menu names the
// key by it); an older host leaves it out.
TEST(SessionFeatures, TheHostsHelloNamesItsSystem) {
  struct {
    const char* os;
    bool old;
    const char* sent;
  } cases[] = {{"windows", false, "windows"}, {"linux", false, "linux"}, {"linux", true, ""}};
  for (const auto& c : cases) {
    auto t = test::quickHost();
    if (c.old) t.features = peerFeatures::oldest();
    test::hostRig rig(std::string("os-") + c.os + (c.old ? "-old" : ""), nullptr, t);
    rig.h->setOS(c.os);
    auto body = rig.io.run([](std::string a, std::string pass) -> awaitable<std::string> {
      auto d = co_await tcpDial(a, Clock::now() + 2s);
      if (!d.ok()) co_return "no dial";
      auto k = newConn(d.value);
      co_await k->SendJSON(msgHello, encode(helloMsg{1, "rig", "111222333", pass}));
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto r = co_await k->Read();
      k->Close(Error::none());
      if (!r.ok() || r.value.kind != msgHelloOK) co_return "no helloOK";
      co_return std::string(r.value.body.begin(), r.value.body.end());
    }(rig.listener->addr(), rig.app->Password()));
    auto ok = decodeHelloOK(body);
    ASSERT_TRUE(ok.ok()) << body;
    EXPECT_EQ(ok.value.OS, c.sent) << body;
    EXPECT_EQ(body.find("\"os\"") == std::string::npos, c.old) << body;
  }
}

TEST(SessionFeatures, TheSameViewerComingBackReplacesItsSession) {
  test::hostRig rig("replace", nullptr);
  std::string addr = rig.listener->addr(), pass = rig.app->Password();
  std::shared_ptr<conn> first, second, other, wrong;
  auto a = rig.io.run(hello(addr, "111222333", pass, &first));
  ASSERT_EQ(a.first, msgHelloOK);
  // The viewer can have its answer before the host shows the session, so the test waits before it
  // notes which one is current.
  ASSERT_TRUE(rig.waitFor([&] { return rig.h->current() != nullptr; }));
  auto old = rig.h->current();

  // Another viewer is still busy out; the same one with a wrong password too.
  auto b = rig.io.run(hello(addr, "999888777", pass, &other));
  EXPECT_EQ(b, (std::pair<std::uint8_t, std::string>{msgRefused, "This PC is already in a session."}));
  auto w = rig.io.run(hello(addr, "111222333", "nope", &wrong));
  EXPECT_EQ(w, (std::pair<std::uint8_t, std::string>{msgRefused, "Wrong password."}));
  EXPECT_EQ(rig.h->current(), old);

  // The same ID from the same address with the password takes over at once.
  auto c = rig.io.run(hello(addr, "111222333", pass, &second));
  EXPECT_EQ(c.first, msgHelloOK);
  // The first connection is closed from the host's side.
  bool closed = rig.io.run([](std::shared_ptr<conn> k) -> awaitable<bool> {
    for (;;) {
      k->stream().setReadDeadline(Clock::now() + 3s);
      auto f = co_await k->Read();
      // Messages sent before the close are read and passed over. A time-out means the connection
      // was still open, so only another error counts as closed.
      if (!f.ok()) co_return !f.err.is(errKind::timeout);
    }
  }(first));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(rig.waitFor([&] { return rig.h->current() && rig.h->current() != old; }));
  rig.close(second);
}

