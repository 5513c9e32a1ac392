#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/shell.h"
#include "tmpdir.h"

using namespace yarvo;
using yarvo::test::modeOf;
using yarvo::test::slurp;
using yarvo::test::spit;
using yarvo::test::tmpDir;

namespace {
void fakeProgram(const std::string& file) {
  spit(file, "#!/bin/sh\n");
  ::chmod(file.c_str(), 0755);
}
}  // namespace

TEST(Shell, BrowserCommandPrefersChromiumThenFallsBack) {
  tmpDir a, b;
  fakeProgram(b / "google-chrome");
  fakeProgram(b / "xdg-open");
  spit(a / "chromium", "not executable");  // a file that cannot run is no browser
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (a.path + ":" + b.path).c_str(), 1);
  const std::string url = "http://127.0.0.1:1/#t; rm -rf ~";
  auto cmd = browserCommand(url);
  std::vector<std::string> want{b / "google-chrome"};
  if (::geteuid() == 0) want.push_back("--no-sandbox");
  want.push_back("--app=" + url);
  EXPECT_EQ(cmd, want);

  fakeProgram(a / "chromium");
  EXPECT_EQ(browserCommand(url).front(), a / "chromium");

  ::setenv("PATH", b.path.c_str(), 1);
  std::filesystem::remove(b / "google-chrome");
  EXPECT_EQ(browserCommand(url), (std::vector<std::string>{b / "xdg-open", url}));
  std::filesystem::remove(b / "xdg-open");
  EXPECT_TRUE(browserCommand(url).empty());
  EXPECT_TRUE(openBrowserApp(url)) << "a missing browser is reported";
  ::setenv("PATH", oldPath.c_str(), 1);
}

TEST(Shell, AutostartEntryPointsAtThisProgram) {
  tmpDir d;
  ::setenv("XDG_CONFIG_HOME", d.path.c_str(), 1);
  auto file = d / "autostart/yarvo.desktop";
  EXPECT_FALSE(autostartOn());
  ASSERT_FALSE(setAutostart(true));
  EXPECT_TRUE(autostartOn());
  auto text = slurp(file);
  EXPECT_NE(text.find("Exec=\"" + executablePath() + "\" -tray\n"), std::string::npos) << text;
  EXPECT_EQ(modeOf(file), 0600u);

  // An entry for another program counts as off.
  spit(file, "[Desktop Entry]\nExec=\"/elsewhere/yarvo\" -tray\n");
  EXPECT_FALSE(autostartOn());

  ASSERT_FALSE(setAutostart(false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(setAutostart(false)) << "removing a missing entry succeeds";
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Paths, MakeDirsIsOwnerOnly) {
  tmpDir d;
  ASSERT_FALSE(makeDirs(d / "a/b/c"));
  EXPECT_EQ(modeOf(d / "a"), 0700u);
  EXPECT_EQ(modeOf(d / "a/b/c"), 0700u);
  EXPECT_FALSE(makeDirs(d / "a/b/c"));
  spit(d / "f", "");
  EXPECT_TRUE(makeDirs(d / "f/g"));
}
