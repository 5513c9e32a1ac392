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
