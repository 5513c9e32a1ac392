// The command-line reader under both executables: the same words mean the
// same everywhere except a bare word, which the program takes as the end of
// its options and yarvo-server refuses.
#include "codec/cmdline.h"

#include <gtest/gtest.h>

namespace yarvo {
namespace {

struct seen {
  std::string name, list;
  bool on = false;
  std::vector<cmdOption> table() {
    return {cmdOption::text("name", name), cmdOption::flagOf("on", on),
            {"list", false, [this](const std::string& v) {
               if (v == "bad") return std::string("invalid value \"bad\" for -list");
               list += v + ";";
               return std::string();
             }}};
  }
};

TEST(CommandLine, BareWordsEndOrAreRefused) {
  struct {
    std::vector<std::string> args;
    std::string name;  // after the end rule
    bool on;
    std::string refused;  // first line of the error under the refuse rule; empty: accepted too
  } cases[] = {
      {{"-name", "a", "-on"}, "a", true, ""},
      {{"-on", "rest", "-bogus"}, "", true, "unexpected argument: rest"},
      {{"-on", "--", "-bogus"}, "", true, "bad flag syntax: --"},
      {{"-on", "-", "-name", "x"}, "", true, "unexpected argument: -"},
      {{"", "-on"}, "", false, "unexpected argument: "},
      {{"-name", "word"}, "word", false, ""},  // a value is no bare word
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    seen e;
    auto r = parseCommandLine(tc.args, e.table(), bareWords::end, "USAGE\n");
    EXPECT_EQ(r.exit, -1) << r.err;
    EXPECT_EQ(e.name, tc.name);
    EXPECT_EQ(e.on, tc.on);

    seen f;
    r = parseCommandLine(tc.args, f.table(), bareWords::refuse, "USAGE\n");
    if (tc.refused.empty()) {
      EXPECT_EQ(r.exit, -1) << r.err;
    } else {
      EXPECT_EQ(r.exit, 2);
      EXPECT_EQ(r.err, tc.refused + "\nUSAGE\n");
    }
  }
}

TEST(CommandLine, FormsHelpAndErrors) {
  struct {
    std::vector<std::string> args;
    int exit;
    std::string err;  // first line; for exit 0 the usage goes to out
    std::string name, list;
    bool on;
  } cases[] = {
      {{"--name=x=y", "-on=false", "-list", "1", "-list=2"}, -1, "", "x=y", "1;2;", false},
      {{"-on=T", "-name", "-on"}, -1, "", "-on", "", true},  // a value is taken as it is
      {{"-name", "a", "--help", "-bogus"}, 0, "", "a", "", false},
      {{"-h"}, 0, "", "", "", false},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus", "", "", false},
      {{"-name"}, 2, "flag needs an argument: -name", "", "", false},
      {{"-on=maybe"}, 2, "invalid boolean value \"maybe\" for -on: parse error", "", "", false},
      {{"---name=1"}, 2, "bad flag syntax: ---name=1", "", "", false},
      {{"-=x"}, 2, "bad flag syntax: -=x", "", "", false},
      {{"-list", "bad"}, 2, "invalid value \"bad\" for -list", "", "", false},
  };
  for (auto rule : {bareWords::end, bareWords::refuse}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(testing::PrintToString(tc.args));
      seen s;
      auto r = parseCommandLine(tc.args, s.table(), rule, "USAGE\n");
      EXPECT_EQ(r.exit, tc.exit);
      EXPECT_EQ(r.out, tc.exit == 0 ? "USAGE\n" : "");
      EXPECT_EQ(r.err, tc.exit == 2 ? tc.err + "\nUSAGE\n" : "");
      if (tc.exit < 0) {
        EXPECT_EQ(s.name, tc.name);
        EXPECT_EQ(s.list, tc.list);
        EXPECT_EQ(s.on, tc.on);
      }
    }
  }
}

}  // namespace
}  // namespace yarvo
