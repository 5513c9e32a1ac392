#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/pcname.h"
#include "platform/shell.h"
#include "tmpdir.h"

using namespace yarvo;
using yarvo::test::slurp;
using yarvo::test::spit;
using yarvo::test::tmpDir;

namespace {
Config baseConfig() {
  Config c;
  c.ID = "123456789";
  c.Name = "pc";
  return c;
}

struct recordingTray : tray {
  std::vector<std::string> seen;
  void notify(const std::string& title, const std::string& text) override { seen.push_back(title + "|" + text); }
};
}  // namespace

TEST(App, SetBackgroundChangesTheSettingOnlyWhenTheEntryWasWritten) {
  tmpDir home, data;
  ::setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
  App app(data.path, baseConfig());
  ASSERT_FALSE(app.SetBackground(true));
  EXPECT_TRUE(app.Background());
  EXPECT_TRUE(autostartOn());
  EXPECT_NE(slurp(data / "config.json").find("\"background\": true"), std::string::npos);

  // A folder that cannot be made stands in for any write that fails.
  spit(home / "blocker", "");
  ::setenv("XDG_CONFIG_HOME", (home / "blocker").c_str(), 1);
  EXPECT_TRUE(app.SetBackground(false));
  EXPECT_TRUE(app.Background());
  EXPECT_NE(slurp(data / "config.json").find("\"background\": true"), std::string::npos);

  ::setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
  ASSERT_FALSE(app.SetBackground(false));
  EXPECT_FALSE(app.Background());
  EXPECT_FALSE(autostartOn());
  EXPECT_EQ(slurp(data / "config.json"), configText(baseConfig()));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(PCName, TrimmedAndCheckedWithASentenceForEachRefusal) {
  const std::string empty = "Type a name for this PC.";
  const std::string control = "A name cannot hold line breaks, tabs or other control characters.";
  const std::string tooLong = "That name is too long: use at most 60 characters.";
  std::string accents;  // 60 characters of two bytes each: characters count, not bytes
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  struct nameCase {
    std::string typed, saved, refusal;
  };
  const nameCase cases[] = {
      {"Office", "Office", ""},
      {"  Ann's laptop\t\n", "Ann's laptop", ""},
      {"\xc2\xa0" "B\xc3\xbc" "ro\xe3\x80\x80", "B\xc3\xbc" "ro", ""},  // no-break and ideographic spaces trimmed
      {"x", "x", ""},
      {std::string(60, 'x'), std::string(60, 'x'), ""},
      {accents, accents, ""},
      {accents + "x", "", tooLong},
      {"", "", empty},
      {" \t\r\n ", "", empty},
      {"\xe2\x80\xa8", "", empty},  // a line separator alone is blank too
      {std::string(61, 'x'), "", tooLong},
      {"  " + std::string(60, 'x') + "  ", std::string(60, 'x'), ""},
      {"Line\nbreak", "", control},
      {"Tab\tinside", "", control},
      {"Bell\x07", "", control},
      {"Del\x7f", "", control},
      {"C1\xc2\x85", "", control},
      {"Ann\xe2\x80\xae" "cod.exe", "", control},  // right-to-left override
      {"Iso\xe2\x81\xa6" "late", "", control},
      {"Para\xe2\x80\xa9graph", "", control},
      {"Bad\xff", "", "That name is not valid text. Type it again."},
      {"Cut\xc3", "", "That name is not valid text. Type it again."},
  };
  for (const auto& c : cases) {
    auto r = checkPCName(c.typed);
    EXPECT_EQ(r.err.message(), c.refusal) << c.typed;
    if (c.refusal.empty()) EXPECT_EQ(r.value, c.saved) << c.typed;
  }
}

TEST(App, ANewNameIsInForceAtOnceAndSaved) {
  tmpDir d;
  App app(d.path, baseConfig());
  const hostPC& asHost = app;
  const viewerPC& asViewer = app;
  ASSERT_FALSE(app.SetName("  Kitchen laptop "));
  EXPECT_EQ(app.Name(), "Kitchen laptop");
  EXPECT_EQ(asHost.Name(), "Kitchen laptop") << "the host's answer to a viewer";
  EXPECT_EQ(asViewer.Name(), "Kitchen laptop") << "the viewer's hello";
  Config want = baseConfig();
  want.Name = "Kitchen laptop";
  EXPECT_EQ(slurp(d / "config.json"), configText(want));

  auto err = app.SetName("Two\nlines");
  EXPECT_EQ(err.message(), "A name cannot hold line breaks, tabs or other control characters.");
  EXPECT_EQ(app.Name(), "Kitchen laptop");
  EXPECT_EQ(slurp(d / "config.json"), configText(want));
}

TEST(App, NotifyAndRaiseDoNothingWithoutAWindow) {
  tmpDir d;
  App app(d.path, baseConfig());
  app.Notify("Yarvo: session ended", "gone");
  app.Raise();
  auto t = std::make_shared<recordingTray>();
  int raised = 0;
  app.tray = t;
  app.raise = [&raised] { raised++; };
  app.Notify("Yarvo: session ended", "gone");
  app.Raise();
  EXPECT_EQ(t->seen, std::vector<std::string>{"Yarvo: session ended|gone"});
  EXPECT_EQ(raised, 1);
}

TEST(App, ConcurrentChangesLeaveTheLastSnapshotOnDisk) {
  tmpDir d;
  App app(d.path, baseConfig());
  constexpr int kThreads = 6, kRounds = 30;
  // After every round of changes made at the same moment, the file must
  // hold what memory holds: the newest snapshot, not whichever write
  // happened to finish last.
  int stale = 0;
  auto check = [&]() noexcept {
    Config now;
    {
      std::lock_guard lk(app.mu);
      now = app.cfg;
    }
    stale += slurp(d / "config.json") != configText(now);
  };
  std::barrier round(kThreads, check);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&app, &round, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (i % 7 == t)
          app.SetPhonePass("");  // a clear takes the same path as a set, without a derivation
        else
          app.setPhoneOn((i + t) % 2 == 0);
        round.arrive_and_wait();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(stale, 0);
  // No temporary file is left behind.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}
