#include <gtest/gtest.h>

#include "app/options.h"

using namespace yarvo;

TEST(Options, Forms) {
  struct {
    std::vector<std::string> args;
    std::string direct, data;
    bool browser, tray;
  } cases[] = {
      {{}, "", "", false, false},
      {{"-direct", "7001"}, "7001", "", false, false},
      {{"-direct=0.0.0.0:7001", "-data=/x=y"}, "0.0.0.0:7001", "/x=y", false, false},
      {{"--direct", "7002", "-browser", "-tray"}, "7002", "", true, true},
      {{"-browser=false", "-tray=1"}, "", "", false, true},
      {{"-data", "-browser"}, "", "-browser", false, false},  // a text option takes the next argument as is
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    auto r = parseOptions(tc.args);
    ASSERT_EQ(r.exit, -1) << r.err;
    EXPECT_EQ(r.opts.direct, tc.direct);
    EXPECT_EQ(r.opts.data, tc.data);
    EXPECT_EQ(r.opts.browser, tc.browser);
    EXPECT_EQ(r.opts.tray, tc.tray);
  }
}

TEST(Options, HelpAndErrorsEndTheProgram) {
  struct {
    std::vector<std::string> args;
    int exit;
    std::string firstLine;  // of standard error; empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-direct", "1", "--help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-direct"}, 2, "flag needs an argument: -direct"},
      {{"-browser=maybe"}, 2, "invalid boolean value \"maybe\" for -browser: parse error"},
      {{"---direct=1"}, 2, "bad flag syntax: ---direct=1"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      // A word that is no option is refused wherever it stands, never taken
      // as the end of the options with the rest left unread.
      {{"-data", "DIR", "7005", "-direct", "7005"}, 2, "unexpected argument: 7005"},
      {{"7005"}, 2, "unexpected argument: 7005"},
      {{"-tray", "rest"}, 2, "unexpected argument: rest"},
      {{"-browser", "-", "-bogus"}, 2, "unexpected argument: -"},
      {{"-tray", "--", "-bogus"}, 2, "bad flag syntax: --"},
      {{"-direct", "7001", "-bogus=1"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    auto r = parseOptions(tc.args);
    EXPECT_EQ(r.exit, tc.exit);
    if (tc.exit == 0) {
      EXPECT_EQ(r.out, usageText());
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, tc.firstLine + "\n" + usageText());
    }
  }
}

TEST(Options, UsageNamesEveryOptionWithItsHelp) {
  auto u = usageText();
  for (const char* s : {"-direct string", "test mode: plain TCP on this port instead of the Yarvo network", "-data string",
                        "data folder (default ", "~/.config/Yarvo", "-browser\n",
                        "open the UI in a browser window instead of the built-in window", "-tray\n",
                        "start hidden in the tray (used by the start-at-login entry)"}) {
    EXPECT_NE(u.find(s), std::string::npos) << s;
  }
}
