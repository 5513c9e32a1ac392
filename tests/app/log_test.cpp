#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tmpdir.h"

using namespace yarvo;
using yarvo::test::modeOf;
using yarvo::test::slurp;
using yarvo::test::spit;
using yarvo::test::tmpDir;

TEST(Log, LineFormat) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(logFormat(t, "listen: address in use"), "2024/01/05 07:03:09 listen: address in use\n");
  t.tm_hour = 23;
  EXPECT_EQ(logFormat(t, "x\n"), "2024/01/05 23:03:09 x\n");
}

TEST(Log, FileIsEmptiedOwnerOnlyAndTakesWholeLinesFromManyThreads) {
  tmpDir d;
  auto file = d / "yarvo.log";
  spit(file, "old line\n");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(logOpen(file));
  EXPECT_EQ(modeOf(file), 0600u);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int k = 0; k < 50; ++k) logf("session from {} ({}) {}", "pc", i, k);
    });
  for (auto& t : ts) t.join();
  auto text = slurp(file);
  EXPECT_EQ(text.find("old line"), std::string::npos);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} session from pc \(\d\) \d+)");
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), line)) << text.substr(pos, nl - pos);
    pos = nl + 1;
    ++n;
  }
  EXPECT_EQ(n, 200u);
  EXPECT_FALSE(logOpen(d / "missing/yarvo.log"));
}

TEST(Log, OutsideTextStaysOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"session from pc (123) 127.0.0.1", "session from pc (123) 127.0.0.1"},
      {"session from evil\n2024/01/05 07:03:09 session ended", "session from evil\\n2024/01/05 07:03:09 session ended"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul") + '\0' + "bell\x07" "esc\x1b[2Jdel\x7f", "nul\\x00bell\\x07esc\\x1b[2Jdel\\x7f"},
      // C1 controls as characters; a lone byte of that range is no UTF-8.
      {"nel\u0085csi\u009b", "nel\\u{85}csi\\u{9b}"},
      {"raw\x9b\xff", "raw\\x9b\\xff"},
      {"ls\u2028ps\u2029", "ls\\u{2028}ps\\u{2029}"},
      {"evil\u202etxt.exe", "evil\\u{202e}txt.exe"},
      // Letters beyond ASCII are text, not controls.
      {"\u00e9t\u00e9 \u65e5\u672c \U0001F600", "\u00e9t\u00e9 \u65e5\u672c \U0001F600"},
  };
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mday = 5;
  for (auto& c : cases) {
    EXPECT_EQ(logFormat(t, c.in), "2024/01/05 00:00:00 " + c.want + "\n") << c.in;
    EXPECT_EQ(logFormat(t, c.in + "\n"), "2024/01/05 00:00:00 " + c.want + "\n") << c.in;
  }
}

TEST(Log, LinkAtTheLogPathIsRefusedAndLeftAlone) {
  tmpDir d;
  spit(d / "precious", "keep me\n");
  ASSERT_EQ(::symlink((d / "precious").c_str(), (d / "yarvo.log").c_str()), 0);
  EXPECT_FALSE(logOpen(d / "yarvo.log"));
  ASSERT_EQ(::link((d / "precious").c_str(), (d / "hard.log").c_str()), 0);
  EXPECT_FALSE(logOpen(d / "hard.log"));
  // A dangling link must not make a file appear where it points either.
  ASSERT_EQ(::symlink((d / "made").c_str(), (d / "dangling.log").c_str()), 0);
  EXPECT_FALSE(logOpen(d / "dangling.log"));
  EXPECT_EQ(slurp(d / "precious"), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(d / "made"));
}
