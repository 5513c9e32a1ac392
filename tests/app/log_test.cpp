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

namespace {

// The message part of each line, without the time stamp.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos + 20, nl - pos - 20));
    pos = nl + 1;
  }
  return out;
}

struct logBound {
  explicit logBound(std::uint64_t n) { logSetMaxBytes(n); }
  ~logBound() { logSetMaxBytes(0); }
};

struct fakeLogClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  fakeLogClock() {
    logSetClock([this] { return t; });
  }
  ~fakeLogClock() { logSetClock(nullptr); }
  void advance(std::chrono::seconds s) { t += s; }
};

}  // namespace

TEST(Log, FileIsBoundedAndMovesToDotOneWithoutLosingLines) {
  tmpDir d;
  auto file = d / "yarvo.log";
  // An older .1 that is a link is replaced, never written through.
  spit(d / "precious", "keep me\n");
  ASSERT_EQ(::symlink((d / "precious").c_str(), (file + ".1").c_str()), 0);
  logBound bound(4096);
  ASSERT_TRUE(logOpen(file));
  const int n = 1000;  // about ten files' worth
  for (int i = 0; i < n; ++i) logf("line {:05d} of the bound test", i);

  EXPECT_LE(std::filesystem::file_size(file), 4096u);
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file + ".1")));
  EXPECT_LE(std::filesystem::file_size(file + ".1"), 4096u);
  EXPECT_GT(std::filesystem::file_size(file + ".1"), 4096u - 64) << "moved only when the next line did not fit";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(slurp(d / "precious"), "keep me\n");
  // The two files hold the last lines in order, none missing at the switch.
  auto lines = messages(slurp(file + ".1"));
  auto now = messages(slurp(file));
  lines.insert(lines.end(), now.begin(), now.end());
  ASSERT_GT(lines.size(), 4096u / 64);
  int first = n - static_cast<int>(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k)
    ASSERT_EQ(lines[k], fmt::format("line {:05d} of the bound test", first + static_cast<int>(k))) << k;

  // A single line longer than the bound is cut to fit.
  logLine(std::string(10000, 'x'));
  EXPECT_LE(std::filesystem::file_size(file), 4096u);
  EXPECT_EQ(slurp(file).back(), '\n');
}

TEST(Log, RepeatedLinesAreSummarisedOnceAMinute) {
  tmpDir d;
  auto file = d / "yarvo.log";
  fakeLogClock clock;
  ASSERT_TRUE(logOpen(file));
  for (int i = 0; i < 1235; ++i) logrf("pin", "phone: wrong PIN from 10.0.{}.{}", i / 256, i % 256);
  logrf("stun", "stun: answers to 10.9.9.0/24 dropped");  // another kind has its own minute
  logrf("stun", "stun: answers to 10.9.9.0/24 dropped");
  clock.advance(std::chrono::seconds(59));
  logLine("still inside the minute");
  clock.advance(std::chrono::seconds(1));
  // The flood has stopped: the next line of any kind brings the summaries,
  // and so does a check from a loop that runs anyway.
  logFlushDue();
  EXPECT_NE(slurp(file).find("1,234 more"), std::string::npos);
  logLine("a minute later");
  logrf("pin", "phone: wrong PIN from 10.1.0.1");  // a new minute starts with a line written
  logrf("pin", "phone: wrong PIN from 10.1.0.2");
  clock.advance(std::chrono::minutes(5));
  logLine("much later");
  auto got = messages(slurp(file));
  ASSERT_EQ(got.size(), 9u) << slurp(file);
  EXPECT_TRUE(std::regex_match(
      got[7], std::regex(R"(phone: wrong PIN from 10\.1\.0\.2 \.\.\. 1 more in the minute from \d\d:\d\d:\d\d \(pin\))")))
      << got[7];
  EXPECT_EQ(got[8], "much later");
  got.resize(7);
  EXPECT_EQ(got, (std::vector<std::string>{
                                       "phone: wrong PIN from 10.0.0.0",
                                       "stun: answers to 10.9.9.0/24 dropped",
                                       "still inside the minute",
                                       "phone: wrong PIN from 10.0.4.210 ... 1,234 more in the last minute (pin)",
                                       "stun: answers to 10.9.9.0/24 dropped ... 1 more in the last minute (stun)",
                                       "a minute later",
                                       "phone: wrong PIN from 10.1.0.1",
                                   }))
      << slurp(file);

  // A count still pending when the file changes goes to the old file.
  logrf("pin", "one");
  logrf("pin", "two");
  ASSERT_TRUE(logOpen(d / "other.log"));
  EXPECT_NE(slurp(file).find("two ... 1 more in the last minute (pin)"), std::string::npos) << slurp(file);
  EXPECT_EQ(slurp(d / "other.log"), "");
}

TEST(Log, ACountStillPendingIsWrittenAtExit) {
  tmpDir d;
  auto file = d / "yarvo.log";
  EXPECT_EXIT(
      {
        logOpen(file);
        logrf("flood", "refused 10.0.0.1");
        logrf("flood", "refused 10.0.0.2");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(messages(slurp(file)), (std::vector<std::string>{"refused 10.0.0.1",
                                                             "refused 10.0.0.2 ... 1 more in the last minute (flood)"}));
}
