/*
 * Feeds applyInput with event kinds, fractional positions, buttons, wheel amounts and key names,
 * and compares the exact sequence of calls a recording FakeInput receives. Positions are scaled
 * into the given bounds, and key names are resolved through the key table, which the last test
 * checks directly. A FakeInput accumulates calls until clear(), so the table-driven tests make a
 * new one for each row. Events that should be dropped must leave the recording empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/apply.h"
#include "input/keys.h"
#include "platform/fake/input_fake.h"

namespace yarvo {
namespace {

using Call = FakeInput::Call;

Call move(int x, int y) { return {.kind = Call::move, .x = x, .y = y}; }
Call btn(MouseButton b, bool down) { return {.kind = Call::button, .btn = b, .down = down}; }
Call key(std::uint16_t vk, std::uint16_t scan, bool ext, bool up) {
  return {.kind = Call::key, .vk = vk, .scan = scan, .extended = ext, .up = up};
}

struct MoveCase {
  Rect bounds;
  double x, y;
  int wantX, wantY;
};

TEST(ApplyInput, MapsFractionsOntoPublishedBounds) {
  // The offset within the bounds is truncated before the minimum is added. For 0.9999 in -1920..0,
  // 1919.808 becomes 1919 and the result is -1; truncating the sum, -0.192, would give 0 instead.
  const MoveCase cases[] = {
      {{1920, 0, 3840, 1080}, 0.5, 0.5, 2880, 540},
      {{0, 0, 1920, 1080}, 0, 0, 0, 0},
      // Displays left of and above the primary one.
      {{-1920, 0, 0, 1080}, 0, 0, -1920, 0},
      {{-1280, -1024, 0, 0}, 0, 0, -1280, -1024},
      // Truncation toward zero, not floor, also for fractions below zero.
      {{-1920, -1080, 0, 0}, 0.9999, 0.9999, -1, -1},
      {{0, 0, 1000, 1000}, -0.0015, 1.0015, -1, 1001},
      {{0, 0, 1366, 768}, 0.33333, 0.66667, 455, 512},
      // Not clamped: the system keeps the cursor on the desktop.
      {{0, 0, 1000, 1000}, 1.5, -0.25, 1500, -250},
  };
  for (const auto& c : cases) {
    FakeInput in;
    applyInput(in, "mm", c.x, c.y, 0, 0, "", c.bounds);
    EXPECT_EQ(in.calls(), std::vector<Call>{move(c.wantX, c.wantY)})
        << c.bounds.minX << "," << c.bounds.minY << " " << c.x << "," << c.y;
  }
}

TEST(ApplyInput, ButtonsMoveFirstThenPressWhereTheCursorIs) {
  const Rect r{0, 0, 100, 100};
  // Button numbers 0, 1 and 2 stand for left, middle and right.
  struct Case {
    const char* t;
    int b;
    std::vector<Call> want;
  } cases[] = {
      {"md", 0, {move(50, 50), btn(MouseButton::left, true)}},
      {"mu", 0, {move(50, 50), btn(MouseButton::left, false)}},
      {"md", 1, {move(50, 50), btn(MouseButton::middle, true)}},
      {"mu", 2, {move(50, 50), btn(MouseButton::right, false)}},
      // Buttons beyond the three the pages send: move only.
      {"md", 3, {move(50, 50)}},
      {"mu", -1, {move(50, 50)}},
  };
  for (const auto& c : cases) {
    FakeInput in;
    applyInput(in, c.t, 0.5, 0.5, c.b, 0, "", r);
    EXPECT_EQ(in.calls(), c.want) << c.t << " b=" << c.b;
  }
}

TEST(ApplyInput, WheelPassesAmountWithoutMoving) {
  FakeInput in;
  // The amount goes through signed and unrounded, so 30, a quarter of 120, still makes a call; the
  // 0.5 positions are ignored.
  applyInput(in, "wh", 0.5, 0.5, 0, -120, "", {0, 0, 100, 100});
  applyInput(in, "wh", 0.5, 0.5, 0, 30, "", {0, 0, 100, 100});
  EXPECT_EQ(in.calls(), (std::vector<Call>{{.kind = Call::wheel, .amount = -120}, {.kind = Call::wheel, .amount = 30}}));
}

TEST(ApplyInput, KeysCarryScanCodeAndExtendedFlag) {
  FakeInput in;
  // The scan code is asked of the sink by virtual key. AltRight, 0xA5, gets none here and
  // therefore expects 0.
  in.setScanCode(0x25, 0x4B);
  in.setScanCode(0x0D, 0x1C);
  in.setScanCode(0x41, 0x1E);
  applyInput(in, "kd", 0, 0, 0, 0, "ArrowLeft", {});
  applyInput(in, "ku", 0, 0, 0, 0, "ArrowLeft", {});
  // NumpadEnter shares virtual key 0x0D with Enter, so it arrives without the extended flag.
  applyInput(in, "kd", 0, 0, 0, 0, "NumpadEnter", {});
  applyInput(in, "ku", 0, 0, 0, 0, "KeyA", {});
  applyInput(in, "kd", 0, 0, 0, 0, "AltRight", {});
  EXPECT_EQ(in.calls(), (std::vector<Call>{key(0x25, 0x4B, true, false), key(0x25, 0x4B, true, true),
                                           key(0x0D, 0x1C, false, false), key(0x41, 0x1E, false, true),
                                           key(0xA5, 0, true, false)}));
}

TEST(ApplyInput, DropsWhatIsNotInput) {
  struct Case {
    const char* t;
    const char* code;
  } cases[] = {
      {"kd", "F13"}, {"kd", "AudioVolumeUp"}, {"ku", ""},    {"kd", "keya"}, {"xx", "KeyA"},
      {"mmm", ""},   {"kdx", "KeyA"},         {"m", ""},     {"", ""},       {"disp", ""},
      {"MM", ""},
  };
  for (const auto& c : cases) {
    FakeInput in;
    // Position, wheel amount and bounds are all usable, so a kind wrongly accepted as a move,
    // click or wheel would show up as a call. Kinds and key names match in full and by case: MM
    // and keya do nothing.
    applyInput(in, c.t, 0.5, 0.5, 0, 120, c.code, {0, 0, 100, 100});
    EXPECT_TRUE(in.calls().empty()) << "t=" << c.t << " code=" << c.code;
  }
  // A three-character kind that starts like a real one.
  FakeInput in;
  applyInput(in, std::string_view("whx", 3), 0, 0, 0, 120, "", {});
  EXPECT_TRUE(in.calls().empty());
}

TEST(ApplyInput, OutOfRangePositionsNeverOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FakeInput in;
  // Converting a double outside the range of int is undefined in C++, so the result has to be
  // pinned to the int limits before the cast.
  applyInput(in, "mm", 1e300, -1e300, 0, 0, "", {0, 0, 1920, 1080});
  applyInput(in, "mm", inf, 0, 0, 0, "", {0, 0, 1920, 1080});
  EXPECT_EQ(in.calls(), (std::vector<Call>{move(std::numeric_limits<int>::max(), std::numeric_limits<int>::min()),
                                           move(std::numeric_limits<int>::max(), 0)}));
  // Without a position there is nowhere to click.
  in.clear();
  // One NaN coordinate drops the press together with the move, as pressing alone would click
  // wherever the cursor happens to be.
  applyInput(in, "md", nan, 0.5, 0, 0, "", {0, 0, 1920, 1080});
  EXPECT_TRUE(in.calls().empty());
}

TEST(KeyTable, HoldsTheListedAndRuleNames) {
  const auto& t = keyTable();
  EXPECT_EQ(t.size(), 105u);
  const std::pair<const char*, std::uint16_t> samples[] = {
      {"KeyA", 65},         {"KeyZ", 90},        {"Digit0", 48},    {"Digit9", 57},      {"Numpad0", 96},
      {"Numpad9", 105},     {"F1", 112},         {"F12", 123},      {"Equal", 0xBB},     {"IntlBackslash", 0xE2},
      {"NumpadDivide", 0x6F}, {"ContextMenu", 0x5D}, {"Pause", 0x13}, {"Backquote", 0xC0}, {"Enter", 0x0D},
  };
  for (auto [name, vk] : samples) EXPECT_EQ(lookupKey(name), vk) << name;
  EXPECT_FALSE(lookupKey("F13"));
  EXPECT_FALSE(lookupKey("F0"));

  EXPECT_EQ(extendedKeys().size(), 18u);
  // An extended key missing from the table could not be reached by any name.
  for (auto vk : extendedKeys()) {
    bool inTable = false;
    for (const auto& [name, v] : t) inTable |= v == vk;
    EXPECT_TRUE(inTable) << vk;
  }
  // The flag depends on the virtual key alone, so 0x0D cannot be extended for one Enter key and
  // not the other. Left Control, 0xA2, and right Control, 0xA3, have separate codes and can
  // differ.
  EXPECT_FALSE(isExtendedKey(0x0D));
  EXPECT_FALSE(isExtendedKey(0xA2));
  EXPECT_TRUE(isExtendedKey(0xA3));
}

}  // namespace
}  // namespace yarvo
