// The input worker against a recording sink that can be made to hang, as an
// X server that stops reading would: what a full queue keeps and drops, and
// that nothing the viewer pressed stays down when it goes.
#include "input/worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/fake/input_fake.h"
#include "testutil.h"

namespace yarvo {
namespace {

using namespace std::chrono_literals;
using Call = FakeInput::Call;

constexpr std::uint16_t vkShiftL = 0xA0, vkA = 0x41, vkB = 0x42;

Call move(int x, int y) { return {.kind = Call::move, .x = x, .y = y}; }
Call btn(MouseButton b, bool down) { return {.kind = Call::button, .btn = b, .down = down}; }
Call key(std::uint16_t vk, bool up) { return {.kind = Call::key, .vk = vk, .up = up}; }

// Records through a FakeInput; while shut, every call waits at the gate.
class gatedInput : public InputSink {
 public:
  void shut() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until a call is held at the shut gate.
  bool waitStuck() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [this] { return waiting_ > 0; });
  }

  void moveTo(int x, int y) override {
    gate([&] { rec.moveTo(x, y); });
  }
  void button(MouseButton b, bool down) override {
    gate([&] { rec.button(b, down); });
  }
  void wheel(int amount) override {
    gate([&] { rec.wheel(amount); });
  }
  std::uint16_t scanCode(std::uint16_t) override { return 0; }
  void key(std::uint16_t vk, std::uint16_t scan, bool ext, bool up) override {
    gate([&] { rec.key(vk, scan, ext, up); });
  }

  FakeInput rec;

 private:
  template <class F>
  void gate(F f) {
    std::unique_lock lk(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
    waiting_--;
    lk.unlock();
    f();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

inputEvent ev(std::string t, double x = 0, double y = 0, int b = 0, std::string code = "", int d = 0) {
  return inputEvent{std::move(t), x, y, b, d, std::move(code), Rect{0, 0, 100, 100}};
}

bool waitCalls(const FakeInput& in, std::size_t n) {
  test::eventually([&] { return in.calls().size() >= n; });
  return in.calls().size() >= n;
}

TEST(InputWorker, AFullQueueKeepsEveryReleaseItOwes) {
  gatedInput sink;
  test::IoFixture io;
  inputTiming t;
  t.queue = 4;
  inputWorker w(sink, nullptr, t);

  // Shift and button 0 are down; then the injector hangs on a move.
  ASSERT_TRUE(w.post(ev("kd", 0, 0, 0, "ShiftLeft")));
  ASSERT_TRUE(w.post(ev("md", 0.1, 0.1, 0)));
  ASSERT_TRUE(waitCalls(sink.rec, 3));
  sink.shut();
  ASSERT_TRUE(w.post(ev("mm", 0.2, 0.2)));
  ASSERT_TRUE(sink.waitStuck());

  // Four waiting events fill the queue.
  EXPECT_TRUE(w.post(ev("kd", 0, 0, 0, "KeyA")));
  EXPECT_TRUE(w.post(ev("mm", 0.3, 0.3)));
  EXPECT_TRUE(w.post(ev("ku", 0, 0, 0, "KeyB")));
  EXPECT_TRUE(w.post(ev("mm", 0.4, 0.4)));
  struct Case {
    inputEvent e;
    bool taken;
  } cases[] = {
      {ev("mm", 0.5, 0.5), true},          // replaces the waiting move at the tail
      {ev("kd", 0, 0, 0, "KeyB"), false},  // a press is dropped
      {ev("md", 0.6, 0.6, 2), false},
      {ev("wh", 0, 0, 0, "", 120), false},
      {ev("ku", 0, 0, 0, "KeyA"), true},        // its press is queued: the release is owed
      {ev("mm", 0.7, 0.7), false},              // the tail is no longer a move
      {ev("ku", 0, 0, 0, "ShiftLeft"), true},   // pressed before the hang
      {ev("ku", 0, 0, 0, "ShiftLeft"), false},  // owed no more
      {ev("mu", 0.8, 0.8, 0), true},
      {ev("mu", 0.8, 0.8, 1), false},     // never pressed
      {ev("kd", 0, 0, 0, "F13"), false},  // no such key, whatever the room
  };
  for (auto& c : cases) EXPECT_EQ(w.post(c.e), c.taken) << c.e.t << " " << c.e.code << " b=" << c.e.b;

  sink.open();
  io.run(w.finish());
  EXPECT_EQ(sink.rec.calls(), (std::vector<Call>{
                                  key(vkShiftL, false),
                                  move(10, 10),
                                  btn(MouseButton::left, true),
                                  move(20, 20),
                                  key(vkA, false),
                                  move(30, 30),
                                  key(vkB, true),
                                  move(50, 50),
                                  key(vkA, true),
                                  key(vkShiftL, true),
                                  move(80, 80),
                                  btn(MouseButton::left, false),
                              }));
}

TEST(InputWorker, FinishLetsGoOfWhatIsHeldAfterTheQueuedEvents) {
  FakeInput sink;
  test::IoFixture io;
  inputWorker w(sink, nullptr);
  w.post(ev("kd", 0, 0, 0, "KeyA"));
  w.post(ev("kd", 0, 0, 0, "ShiftLeft"));
  w.post(ev("ku", 0, 0, 0, "KeyA"));
  w.post(ev("md", 0.5, 0.5, 2));
  w.post(ev("md", 0.5, 0.5, 1));
  w.post(ev("mu", 0.5, 0.5, 1));
  io.run(w.finish());
  EXPECT_FALSE(w.post(ev("kd", 0, 0, 0, "KeyB")));
  // Keys first, then buttons; A and the middle button were already up.
  auto calls = sink.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<Call>(calls.end() - 2, calls.end()),
            (std::vector<Call>{key(vkShiftL, true), btn(MouseButton::right, false)}));
  EXPECT_EQ(calls.size(), 11u);
}

TEST(InputWorker, ControlSwitchedOffMidHoldLetsGoWithoutFurtherInput) {
  FakeInput sink;
  std::atomic<bool> control{true};
  inputTiming t;
  t.controlPoll = 20ms;
  inputWorker w(
      sink, [&control] { return control.load(); }, t);
  w.post(ev("kd", 0, 0, 0, "ShiftLeft"));
  w.post(ev("md", 0.5, 0.5, 0));
  ASSERT_TRUE(waitCalls(sink, 3));
  control = false;
  ASSERT_TRUE(waitCalls(sink, 5));
  EXPECT_EQ(sink.calls()[3], key(vkShiftL, true));
  EXPECT_EQ(sink.calls()[4], btn(MouseButton::left, false));
  // Events that arrive while control is off do nothing.
  w.post(ev("kd", 0, 0, 0, "KeyA"));
  w.releaseHeld();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink.calls().size(), 5u);
}

TEST(InputWorker, AStuckInjectorDoesNotHoldUpTheEnd) {
  test::IoFixture io;  // outlives the thread left behind, which fires its end signal last
  gatedInput sink;
  inputTiming t;
  t.finishWait = 50ms;
  {
    inputWorker w(sink, nullptr, t);
    w.post(ev("kd", 0, 0, 0, "ShiftLeft"));
    ASSERT_TRUE(waitCalls(sink.rec, 1));
    sink.shut();
    w.post(ev("mm", 0.5, 0.5));
    ASSERT_TRUE(sink.waitStuck());
    io.run(w.finish());  // returns although the thread is still stuck
  }
  // The left-behind thread still lets go once the injector answers again.
  sink.open();
  ASSERT_TRUE(waitCalls(sink.rec, 3));
  EXPECT_EQ(sink.rec.calls()[2], key(vkShiftL, true));
  std::this_thread::sleep_for(20ms);  // the thread leaves the sink
}

}  // namespace
}  // namespace yarvo
