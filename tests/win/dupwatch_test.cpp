// The change signal of desktop duplication without a graphics driver: the
// metadata's translation to desktop pixels, and the watch thread's way
// through lost access with a scripted duplication. Under Wine there is no
// duplication at all, so there the screen says it has no signal and the
// capturer keeps looking by itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "capture/capturer.h"
#include "platform/win32/dupwatch_win32.h"
#include "platform/win32/screen_win32.h"

using namespace yarvo;

namespace {

TEST(DupChangedArea, TranslatesClipsAndFallsBackToTheDisplay) {
  const Rect second{1920, 0, 3200, 1024};  // right of a 1920-wide first display
  struct tcase {
    const char* name;
    std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
    std::vector<RECT> dirty;
    std::vector<Rect> want;
  } cases[] = {
      {"no metadata is the whole display", {}, {}, {second}},
      {"dirty rectangles move by the display's origin", {}, {{0, 0, 10, 20}, {100, 50, 200, 60}},
       {{1920, 0, 1930, 20}, {2020, 50, 2120, 60}}},
      {"a rectangle past the edge is clipped", {}, {{1200, 1000, 1400, 1100}}, {{3120, 1000, 3200, 1024}}},
      {"a rectangle wholly outside is dropped, leaving the display", {}, {{2000, 0, 2100, 10}}, {second}},
      {"a move names where it went and where it came from", {{{10, 20}, {100, 100, 150, 130}}}, {},
       {{2020, 100, 2070, 130}, {1930, 20, 1980, 50}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dupChangedArea(second, c.moves, c.dirty), c.want) << c.name;

  std::vector<RECT> flood;
  for (LONG i = 0; i < 300; ++i) flood.push_back({i, 2 * i, i + 1, 2 * i + 1});
  EXPECT_EQ(dupChangedArea(second, {}, flood), (std::vector<Rect>{{1920, 0, 2220, 599}}));
}

// A duplication that plays a script, then waits for frames that never come.
class scriptedSource : public dupSource {
 public:
  struct step {
    got what;
    Rect where{};
  };
  scriptedSource(std::deque<step> s, int failRecreates) : script_(std::move(s)), failRecreates_(failRecreates) {}

  got next(unsigned ms, std::vector<Rect>& where) override {
    if (script_.empty()) {
      Sleep(std::min(ms, 5u));
      return got::idle;
    }
    step s = script_.front();
    script_.pop_front();
    if (s.what == got::frame) where.push_back(s.where);
    return s.what;
  }
  bool recreate() override {
    ++*recreates;
    return failRecreates_ >= 0 && --failRecreates_ < 0;
  }

  std::shared_ptr<std::atomic<int>> recreates = std::make_shared<std::atomic<int>>(0);

 private:
  std::deque<step> script_;
  int failRecreates_;  // -1: never again
};

class recorder : public ScreenWatcher {
 public:
  void screenChanged(std::span<const Rect> where) override {
    std::lock_guard lk(mu);
    seen.emplace_back(where.begin(), where.end());
  }
  std::vector<std::vector<Rect>> reports() {
    std::lock_guard lk(mu);
    return seen;
  }
  bool waitFor(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (reports().size() >= n) return true;
      Sleep(10);
    }
    return false;
  }

 private:
  std::mutex mu;
  std::vector<std::vector<Rect>> seen;
};

constexpr dupWatchTiming fast{20, 2, 2, 8};

TEST(DupWatch, ReportsFramesAndComesBackAfterLostAccess) {
  using got = dupSource::got;
  const Rect a{0, 0, 64, 64}, b{64, 0, 128, 64}, c{0, 64, 64, 128};
  screenWatchers out;
  recorder rec;
  out.add(&rec);
  auto src = std::make_unique<scriptedSource>(
      std::deque<scriptedSource::step>{{got::frame, a}, {got::idle}, {got::frame, b}, {got::lost}, {got::frame, c}}, 3);
  auto recreates = src->recreates;
  {
    dupWatch w(std::move(src), out, fast);
    ASSERT_TRUE(rec.waitFor(4));
    for (int i = 0; i < 500; ++i) {
      auto r = rec.reports();
      if (!r.empty() && r.back() == std::vector<Rect>{c}) break;
      Sleep(10);
    }
  }
  auto r = rec.reports();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], std::vector<Rect>{a});
  EXPECT_EQ(r[1], std::vector<Rect>{b});
  // While the duplication is gone the watchers hear "anything" at the tick,
  // until a new one comes and its frames are reported again.
  for (size_t i = 2; i + 1 < r.size(); ++i) EXPECT_TRUE(r[i].empty()) << i;
  EXPECT_EQ(r.back(), std::vector<Rect>{c});
  EXPECT_EQ(recreates->load(), 4);
  out.remove(&rec);
}

TEST(DupWatch, APersistentFailureKeepsTheWatchersLookingAndStopsCleanly) {
  using got = dupSource::got;
  screenWatchers out;
  recorder rec;
  out.add(&rec);
  auto src = std::make_unique<scriptedSource>(std::deque<scriptedSource::step>{{got::lost}}, -1);
  auto recreates = src->recreates;
  {
    dupWatch w(std::move(src), out, fast);
    ASSERT_TRUE(rec.waitFor(20));
    // Tried again more than once, though far less often than the tick.
    for (int i = 0; i < 500 && recreates->load() < 3; ++i) Sleep(10);
  }
  EXPECT_GE(recreates->load(), 3);
  for (const auto& r : rec.reports()) EXPECT_TRUE(r.empty());
  out.remove(&rec);
}

// Wine has no desktop duplication: the screen is GDI's, says it has no
// change signal, and a capturer that asks to follow one keeps polling.
TEST(DupWatch, WithoutDuplicationTheScreenHasNoSignal) {
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  auto screen = newScreen();
  recorder rec;
  bool watching = screen->watch(&rec);
  if (watching) screen->unwatch(&rec);
  capturer cap(*screen, 0, 1);
  cap.reset();
  bool following = cap.follow([] {});
  if (following) cap.unfollow();
  if (!wine) GTEST_SKIP() << "a real PC may have duplication: its signal needs a display to watch";
  EXPECT_FALSE(watching);
  EXPECT_FALSE(following);
  EXPECT_FALSE(cap.following());
  EXPECT_TRUE(cap.grab(true).ok());
}

}  // namespace
