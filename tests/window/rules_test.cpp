// The tray's rules and the single-instance lock, without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "task/iopool.h"
#include "tmpdir.h"
#include "window/instance.h"
#include "window/rules.h"

using namespace yarvo;
using namespace std::chrono_literals;
using yarvo::test::tmpDir;

TEST(WindowSize, DpiAndScreenMargins) {
  struct {
    int dpi, sw, sh, w, h;
  } cases[] = {
      {96, 1920, 1080, 1180, 860},   // fits as it is
      {144, 1920, 1080, 1770, 970},  // height kept 110 short of the screen
      {120, 3840, 2160, 1475, 1075},
      {192, 1920, 1080, 1880, 970},  // both limited
      {72, 1920, 1080, 1180, 860},   // below 96 the base size stands
      {96, 0, 0, 1180, 860},         // screen unknown
      {96, 1024, 768, 984, 658},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dpi << " dpi on " << c.sw << "x" << c.sh);
    auto s = windowSizeFor(c.dpi, c.sw, c.sh);
    EXPECT_EQ(s.w, c.w);
    EXPECT_EQ(s.h, c.h);
  }
}

TEST(TrayRules, CloseHidesOnlyWithIconAndBackground) {
  trayRules r;
  EXPECT_EQ(r.onClose(true), closeAction::close) << "no icon: hiding would leave no way back";
  r.setAdded(true);
  EXPECT_EQ(r.onClose(false), closeAction::close);
  EXPECT_EQ(r.onClose(true), closeAction::hideAndTell);
  EXPECT_EQ(r.onClose(true), closeAction::hide) << "the balloon comes once per run";
  r.setAdded(false);
  EXPECT_EQ(r.onClose(true), closeAction::close) << "a tray host that went away";
  r.setAdded(true);
  r.quit();
  EXPECT_EQ(r.onClose(true), closeAction::close) << "Quit ends the program with Background on";
}

TEST(TrayRules, Tooltip) {
  EXPECT_EQ(trayTooltip("123456789"), "Yarvo - ID 123 456 789");
  EXPECT_EQ(trayTooltip("12345"), "Yarvo - ID 12345");
  EXPECT_EQ(trayTooltip("127.0.0.1:7002"), "Yarvo - 127.0.0.1:7002");
}

TEST(Instance, NameFromTheRealPath) {
  tmpDir d;
  std::filesystem::create_directories(d / "data");
  std::filesystem::create_symlink(d / "data", d / "link");
  auto real = canonicalDataDir(d / "data");
  EXPECT_TRUE(std::regex_match(instanceName(real), std::regex("YarvoBrondix_[0-9a-f]{16}")));
  // SHA-256("") starts e3b0c44298fc1c14.
  EXPECT_EQ(instanceName(""), "YarvoBrondix_e3b0c44298fc1c14");
  for (std::string p : {d / "data/", d / "link", d / "link/", d / "data/../data"}) EXPECT_EQ(canonicalDataDir(p), real) << p;
  EXPECT_NE(instanceName(d / "Data"), instanceName(d / "data")) << "Linux paths are case-sensitive";
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path);
  EXPECT_EQ(canonicalDataDir("data"), real) << "a relative folder";
  std::filesystem::current_path(cwd);
}

TEST(Instance, SecondStartRaisesTheFirst) {
  tmpDir run, d;
  std::filesystem::create_directories(d / "a");
  std::filesystem::create_directories(d / "b");
  std::filesystem::create_symlink(d / "a", d / "a-link");
  auto first = singleInstance(d / "a", run.path);
  ASSERT_TRUE(first);
  ioPool io(1);
  std::atomic<int> raised{0};
  // A start that comes before the owner serves is answered once it does.
  EXPECT_FALSE(singleInstance(d / "a-link/", run.path));
  first->serve(io.first(), [&] { ++raised; });
  EXPECT_FALSE(singleInstance(d / "a", run.path));
  auto until = std::chrono::steady_clock::now() + 30s;
  while (raised < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(raised, 2);

  auto other = singleInstance(d / "b", run.path);
  EXPECT_TRUE(other) << "another data folder runs beside it";

  struct stat st{};
  ASSERT_EQ(::lstat((run / instanceName(canonicalDataDir(d / "a"))).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  io.stop();
}

TEST(Instance, DeadOwnerDoesNotBlock) {
  tmpDir run, d;
  // The owner dies without cleaning up: its socket file stays behind, its lock goes.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto l = singleInstance(d.path, run.path);
    ::_exit(l ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(singleInstance(d.path, run.path));
}

TEST(Instance, FolderOthersCanEnterIsNotUsed) {
  tmpDir run, d;
  ::chmod(run.path.c_str(), 0755);
  // Without a private folder there is no lock to share: each start carries on.
  auto a = singleInstance(d.path, run.path);
  auto b = singleInstance(d.path, run.path);
  EXPECT_TRUE(a && b);
  EXPECT_TRUE(std::filesystem::is_empty(run.path)) << "nothing placed where others could reach it";
}
