#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "files/transfers.h"

using namespace yarvo;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "yarvo-files-XXXXXX").string();
    p = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(p); }
  std::string str() const { return p.string(); }
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }
}  // namespace

TEST(SafeName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"..\\..\\secret.txt", "secret.txt"},
      {"../../etc/passwd", "passwd"},
      {"C:report.txt", "report.txt"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"a|b?.txt", "a_b_.txt"},
      {"x<y>z:\"*.doc", "x_y_z___.doc"},
      {"tab\tname\x01.txt", "tab_name_.txt"},
      {"...", "file"},
      {"..", "file"},
      {"", "file"},
      {"///", "_"},
      {"dir\\", "dir"},
      {"C:", "_"},
      {" . hidden . ", "hidden"},
      {"report.pdf", "report.pdf"},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << "input: " << c.in;
}

TEST(UniquePath, NumbersTakenNames) {
  TempDir d;
  struct Case {
    const char* name;
    std::vector<const char*> want;  // successive results, each then taken
  } cases[] = {
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {"notes", {"notes", "notes (1)"}},
  };
  for (auto& c : cases) {
    for (auto* w : c.want) {
      auto got = uniquePath(d.str(), c.name);
      EXPECT_EQ(got, (d.p / w).string());
      touch(got);
    }
  }
}

TEST(UniquePath, LinksCountAsTakenAndOddPathsStillEnd) {
  TempDir d;
  // A dangling link must not be handed out: writing there would follow it.
  fs::create_symlink(d.p / "nowhere" / "x", d.p / "link.txt");
  EXPECT_EQ(uniquePath(d.str(), "link.txt"), (d.p / "link (1).txt").string());

  // A name the file system rejects is returned as is, so creating it fails.
  std::string tooLong(300, 'a');
  EXPECT_EQ(uniquePath(d.str(), tooLong), (d.p / tooLong).string());
  // So is a folder that is really a file.
  touch(d.p / "plain");
  EXPECT_EQ(uniquePath((d.p / "plain").string(), "x"), (d.p / "plain" / "x").string());
}

TEST(DownloadsDir, FollowsXdgElseHome) {
  TempDir d;
  std::string home = d.str();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DOWNLOAD_DIR");

  EXPECT_EQ(downloadsDir(), home + "/Downloads/Yarvo");
  EXPECT_TRUE(fs::is_directory(home + "/Downloads/Yarvo"));

  fs::create_directories(d.p / ".config");
  std::ofstream(d.p / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  EXPECT_EQ(downloadsDir(), home + "/Telechargements/Yarvo");

  std::string env = home + "/from-env/";
  ::setenv("XDG_DOWNLOAD_DIR", env.c_str(), 1);
  EXPECT_EQ(downloadsDir(), home + "/from-env/Yarvo");
  EXPECT_TRUE(fs::is_directory(home + "/from-env/Yarvo"));
  ::unsetenv("XDG_DOWNLOAD_DIR");
}
