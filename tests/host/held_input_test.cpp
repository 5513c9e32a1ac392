// Keys and buttons a viewer holds down when its session ends are let go on
// the host, whichever way the session ends.
#include <gtest/gtest.h>

#include "platform/fake/input_fake.h"
#include "rig.h"

using namespace yarvo;
using namespace std::chrono_literals;
using Call = FakeInput::Call;

namespace {

constexpr std::uint16_t vkShiftL = 0xA0;

Call keyUp(std::uint16_t vk) { return {.kind = Call::key, .vk = vk, .up = true}; }
Call buttonUp(MouseButton b) { return {.kind = Call::button, .btn = b, .down = false}; }

// ShiftLeft and the left button held; KeyA pressed and let go.
void holdSome(test::hostRig& rig, const std::shared_ptr<conn>& k) {
  rig.send(k, inputMsg{"kd", 0, 0, 0, 0, "ShiftLeft"});
  rig.send(k, inputMsg{"md", 0.5, 0.5, 0, 0, ""});
  rig.send(k, inputMsg{"kd", 0, 0, 0, 0, "KeyA"});
  rig.send(k, inputMsg{"ku", 0, 0, 0, 0, "KeyA"});
}

}  // namespace

TEST(HeldInput, LetGoOnEveryWayTheSessionEnds) {
  FakeInput input;
  test::hostRig rig("held", &input);
  struct Case {
    const char* name;
    std::function<void(test::hostRig&, std::shared_ptr<conn>)> end;
    std::vector<std::string> caps = {};
  } cases[] = {
      {"bye",
       [](test::hostRig& r, std::shared_ptr<conn> k) {
         r.io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
           co_await k->Send(msgBye, std::string_view("viewer left"));
         }(k));
       }},
      {"connection dropped", [](test::hostRig& r, std::shared_ptr<conn> k) { r.close(k); }},
      {"viewer silent past the read time-out", [](test::hostRig&, std::shared_ptr<conn>) {}},
      // A viewer that froze: its pings stop, and the host's go unanswered.
      {"viewer with pong gone silent", [](test::hostRig&, std::shared_ptr<conn>) {}, {"pong"}},
      {"host ends", [](test::hostRig& r, std::shared_ptr<conn>) { r.io.run(r.h->disconnect()); }},
      // What the writer does when a write does not finish in time.
      {"write time-out",
       [](test::hostRig& r, std::shared_ptr<conn>) {
         r.io.run([](std::shared_ptr<hostSession> s) -> awaitable<void> {
           if (s) s->k->Close(Error::of("write timed out", errKind::timeout));
           co_return;
         }(r.h->current()));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    input.clear();
    auto k = rig.admit(c.caps);
    ASSERT_TRUE(k);
    holdSome(rig, k);
    ASSERT_TRUE(rig.waitFor([&] { return input.calls().size() >= 5; }));
    c.end(rig, k);
    ASSERT_TRUE(rig.waitFor([&] { return !rig.h->current(); }));
    auto calls = input.calls();
    EXPECT_EQ(std::vector<Call>(calls.begin() + 5, calls.end()),
              (std::vector<Call>{keyUp(vkShiftL), buttonUp(MouseButton::left)}));
    rig.close(k);
  }
}

TEST(HeldInput, ControlSwitchedOffMidHoldLetsGoAtOnce) {
  FakeInput input;
  test::hostRig rig("heldctl", &input);
  auto k = rig.admit();
  ASSERT_TRUE(k);
  rig.send(k, inputMsg{"kd", 0, 0, 0, 0, "ShiftLeft"});
  ASSERT_TRUE(rig.waitFor([&] { return input.calls().size() == 1; }));
  rig.h->setControl(false);
  // Nothing more comes from the viewer, and the session goes on.
  ASSERT_TRUE(rig.waitFor([&] { return input.calls().size() == 2; }));
  EXPECT_EQ(input.calls()[1], keyUp(vkShiftL));
  EXPECT_TRUE(rig.h->current());
  rig.h->setControl(true);
  rig.close(k);
}
