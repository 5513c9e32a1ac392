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

TEST(SafeName, BidiMarksGoAndLongNamesKeepTheirExtension) {
  const std::string a300(300, 'a'), e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::string ext40 = "." + std::string(40, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"evil\u202etxt.exe", "eviltxt.exe"},
      // Every one of them: LRE..RLO, LRI..PDI, LRM, RLM and the Arabic letter mark.
      {"a\u202ab\u202bc\u202cd\u202de\u202ef\u2066g\u2067h\u2068i\u2069j\u200ek\u200fl\u061cm.txt",
       "abcdefghijklm.txt"},
      // Neighbours that change no order stay.
      {"a\u202fb\u2065c\u200dd.txt", "a\u202fb\u2065c\u200dd.txt"},
      // What was hidden behind a mark is trimmed like any leading dot.
      {"\u202e.hidden", "hidden"},
      {"\u202e\u202c", "file"},
      {a300 + ".pdf", std::string(251, 'a') + ".pdf"},
      {a300, std::string(255, 'a')},
      {std::string(255, 'b'), std::string(255, 'b')},
      // Two-byte letters are never split: 125 of them fit beside ".txt".
      {e200 + ".txt", e200.substr(0, 250) + ".txt"},
      // A long tail after the last dot is no extension.
      {a300 + ext40, std::string(255, 'a')},
      {std::string(254, 'a') + " x", std::string(254, 'a')},
  };
  for (auto& c : cases) {
    auto got = safeName(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_LE(got.size(), 255u);
  }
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
  const std::string full = std::string(251, 'n') + ".pdf";
  const std::string second = std::string(247, 'n') + " (1).pdf";
  for (auto& c : cases) {
    for (auto* w : c.want) {
      auto got = uniquePath(d.str(), c.name);
      EXPECT_EQ(got, (d.p / w).string());
      touch(got);
    }
  }
  // A name at the limit makes room for its number instead of failing.
  touch(d.p / full);
  EXPECT_EQ(uniquePath(d.str(), full), (d.p / second).string());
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
