// stderrIsJournal: JOURNAL_STREAM counts only when it names the stream that
// standard error really is.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"

namespace {

using namespace yarvo;

TEST(Journal, OnlyTheStreamStandardErrorIs) {
  char name[] = "/tmp/yarvo-journal-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"garbage", false},
      {mine, true},
      // Inherited by a child whose standard error goes elsewhere.
      {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {mine + "x", false},
  };
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
  for (const auto& c : cases) {
    if (c.value) ::setenv("JOURNAL_STREAM", c.value->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
    // gtest reports on standard output, so the check can stay in the loop.
    EXPECT_EQ(stderrIsJournal(), c.journal) << c.value.value_or("(unset)");
  }
  ::unsetenv("JOURNAL_STREAM");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
}

}  // namespace
