// The rules for text a peer sends: chat messages cleaned and bounded, when
// a message may raise a notice, and names cut by characters.
#include <gtest/gtest.h>

#include "chat/chat.h"

using namespace yarvo;
using namespace std::chrono_literals;

TEST(Chat, TextIsCleanedAndBounded) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string many;
  for (int i = 0; i < 3000; ++i) many += e;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain <i>text</i> & more", "plain <i>text</i> & more"},
      {"line\nnext\ttab\r", "line\nnext\ttab"},
      {"bad \xC0\xAF byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"right\xE2\x80\xAE" "tfel", "righttfel"},  // a right-to-left override
      {many, many.substr(0, 4096)},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanChat(c.in), c.want) << c.in.substr(0, 40);
  EXPECT_FALSE(checkChat("hello"));
  EXPECT_TRUE(checkChat(" \n\t"));
  EXPECT_TRUE(checkChat(std::string(4097, 'a')).is(errKind::tooBig));
  EXPECT_FALSE(checkChat(std::string(4096, 'a')));
}

TEST(Chat, NoticesOnlyWhileHiddenAndOnePerFiveSeconds) {
  using C = std::chrono::steady_clock;
  const auto now = C::now();
  struct Case {
    bool hidden;
    C::time_point last;
    bool want;
  } cases[] = {
      {true, C::time_point{}, true},
      {false, C::time_point{}, false},
      {true, now - 4s, false},
      {true, now - 5s, true},
      {false, now - 60s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(chatNoticeDue(c.hidden, c.last, now, 5s), c.want);
}

// Names and IDs from the caller are cut by characters: a well-formed one is
// never split, and a broken byte counts alone without taking what follows.
TEST(CutCodePoints, CountsCharactersNotBytes) {
  struct {
    std::string in;
    std::size_t n;
    std::string out;
  } rows[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"\xc3\xbc\xc3\xbc\xc3\xbc", 2, "\xc3\xbc\xc3\xbc"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"\xc3" "AB", 1, "\xc3"},
      {"\xe2\x82", 1, "\xe2"},
      {"\xc0\xafZ", 2, "\xc0\xaf"},
  };
  for (auto& r : rows) EXPECT_EQ(cutCodePoints(r.in, r.n), r.out) << r.in;
}
