#include "log/utf16.h"

#include <gtest/gtest.h>

namespace yarvo {
namespace {

TEST(UTF16, WellFormedBothWays) {
  struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"C:\\Users\\a.txt", u"C:\\Users\\a.txt"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", u"Grüße 日本"},
      {"\xF0\x9D\x84\x9E", u"\U0001D11E"},  // beyond the BMP: a surrogate pair
      {"\xEF\xBF\xBD", u"\uFFFD"},          // U+FFFD itself is good text
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Name(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16Text(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8Name(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(utf8Text(c.utf16), c.utf8) << c.utf8;
  }
}

// A bad name must never come out as some other, good name: the overlong
// slash would otherwise be a path separator on the far side.
TEST(UTF16, BadUTF8IsRefusedAsANameAndReplacedAsText) {
  struct {
    const char* why;
    std::string in;
    std::u16string text;
  } cases[] = {
      {"overlong slash", "a\xC0\xAF" "b", u"a\uFFFD\uFFFDb"},
      {"stray continuation", "\x80x", u"\uFFFDx"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"cut short at the end", "x\xE6\x97", u"x\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"not a lead byte", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Name(c.in), std::nullopt) << c.why;
    EXPECT_EQ(utf16Text(c.in), c.text) << c.why;
  }
}

TEST(UTF16, UnpairedSurrogatesAreRefusedAsANameAndReplacedAsText) {
  struct {
    const char* why;
    std::u16string in;
    std::string text;
  } cases[] = {
      {"high at the end", u"a\xD800", "a\xEF\xBF\xBD"},
      {"low alone", u"\xDC00z", "\xEF\xBF\xBDz"},
      {"pair reversed", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high before a letter", u"\xD834x", "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Name(c.in), std::nullopt) << c.why;
    EXPECT_EQ(utf8Text(c.in), c.text) << c.why;
  }
}

}  // namespace
}  // namespace yarvo
