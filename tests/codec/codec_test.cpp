#include "codec/codec.h"

#include <gtest/gtest.h>

namespace yarvo {
namespace {

// RFC 4648's vectors in both alphabets, plus bytes that differ between them.
TEST(Base64, EncodesAndDecodesBothAlphabets) {
  struct {
    std::string bytes, std, url;
  } rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\x00\x01", 2), "AAE=", "AAE"},
  };
  for (auto& r : rows) {
    EXPECT_EQ(base64Encode(r.bytes), r.std) << r.std;
    EXPECT_EQ(base64urlEncode(r.bytes), r.url) << r.url;
    std::string out = "stale";
    EXPECT_TRUE(base64Decode(r.std, out)) << r.std;
    EXPECT_EQ(out, r.bytes) << r.std;
    EXPECT_EQ(base64urlDecode(r.url), r.bytes) << r.url;
  }
}

TEST(Base64, RefusesWhatIsNotItsForm) {
  // The padded decoder takes only canonical text: a second spelling of the
  // same bytes would let a stored value change unnoticed.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "-_-_", "%%%"}) {
    std::string out;
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
  }
  for (const char* bad : {"Z", "Zg==", "+/+/", "Zm9vY", "Zm 9"}) EXPECT_FALSE(base64urlDecode(bad)) << bad;
}

TEST(Hex, RoundTripAndRefusals) {
  std::string out = "keep";
  EXPECT_EQ(hexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  for (const char* bad : {"a", "zz", "0g", "12 4"}) {
    EXPECT_FALSE(hexDecode(bad, out)) << bad;
    EXPECT_EQ(out, "keep");
  }
  ASSERT_TRUE(hexDecode("00Ff", out));
  EXPECT_EQ(out, std::string("\x00\xff", 2));
  EXPECT_TRUE(isLowerHex("0a9f", 4));
  EXPECT_FALSE(isLowerHex("0A9f", 4));
  EXPECT_FALSE(isLowerHex("0a9", 4));
}

TEST(Escaping, HtmlAndUrl) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">Ann's & co</a>"), "&lt;a href=&#34;x&#34;&gt;Ann&#39;s &amp; co&lt;/a&gt;");
  EXPECT_EQ(urlEncode("Ann's PC/2 & ü~-._"), "Ann%27s%20PC%2F2%20%26%20%C3%BC~-._");
  EXPECT_EQ(formEncode("Ann's PC/2 & ü"), "Ann%27s+PC%2F2+%26+%C3%BC");

  struct {
    std::string in;
    bool plus;
    std::string out;
  } rows[] = {
      {"a%20b+c", true, "a b c"},
      {"a%20b+c", false, "a b+c"},
      {"%C3%bc", false, "\xc3\xbc"},
      // Broken escapes stay as they are.
      {"100%", true, "100%"},
      {"%4", true, "%4"},
      {"%zz%41", true, "%zzA"},
  };
  for (auto& r : rows) EXPECT_EQ(urlDecode(r.in, r.plus), r.out) << r.in;
}

}  // namespace
}  // namespace yarvo
