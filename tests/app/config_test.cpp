#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.h"
#include "platform/paths.h"
#include "tmpdir.h"

using namespace yarvo;
using yarvo::test::modeOf;
using yarvo::test::slurp;
using yarvo::test::spit;
using yarvo::test::tmpDir;

namespace {

const std::string kGolden = slurp(YARVO_TESTDATA "/full_config.json");

bool allDigits(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

TEST(Config, FileFormMatchesTheGoldenFileAndRoundTrips) {
  ASSERT_FALSE(kGolden.empty());
  Config c;
  ASSERT_TRUE(decodeConfig(kGolden, c));
  EXPECT_EQ(c.Name, "Büro-PC");
  EXPECT_TRUE(c.Background);
  EXPECT_TRUE(c.PhoneOn);
  EXPECT_EQ(c.PhonePort, 7403);
  EXPECT_EQ(c.AcctName, "Ann \"A\" <x>");
  EXPECT_EQ(configText(c), kGolden);

  tmpDir d;
  ASSERT_TRUE(saveConfig(d.path, c));
  EXPECT_EQ(slurp(d / "config.json"), kGolden);
  EXPECT_EQ(modeOf(d / "config.json"), 0600u);
  // Nothing left behind by the write-and-rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), {}), 1);
}

TEST(Config, EmptyAndOffValuesAreLeftOut) {
  Config c;
  c.ID = "123456789";
  c.Name = "pc";
  EXPECT_EQ(configText(c), "{\n  \"id\": \"123456789\",\n  \"name\": \"pc\"\n}");
  c.PhoneRoom = "r";
  c.PhoneOn = true;
  EXPECT_EQ(configText(c), "{\n  \"id\": \"123456789\",\n  \"name\": \"pc\",\n  \"phone_room\": \"r\",\n  \"phone_on\": true\n}");
  // The default phone port is written as no key, so files stay as they were.
  EXPECT_EQ(c.PhonePort, 7402);
}

TEST(Config, PhonePortAbsentIsTheDefaultAndOnlyPortsAreTaken) {
  struct {
    const char* value;  // of "phone_port"; nullptr: no key
    bool clean;
    int port;
  } cases[] = {{nullptr, true, 7402}, {"1", true, 1}, {"65535", true, 65535}, {"0", false, 7402},
               {"65536", false, 7402}, {"-1", false, 7402}, {"\"7403\"", false, 7402}, {"7403.5", false, 7402}};
  for (const auto& k : cases) {
    std::string text = "{\"id\": \"123456789\", \"name\": \"pc\"";
    if (k.value) text += std::string(", \"phone_port\": ") + k.value;
    text += "}";
    Config c;
    EXPECT_EQ(decodeConfig(text, c), k.clean) << text;
    EXPECT_EQ(c.PhonePort, k.port) << text;
    EXPECT_EQ(c.Name, "pc") << text;
  }
}

TEST(Config, FirstStartWritesOnlyIdAndName) {
  tmpDir d;
  Config c = loadConfig(d.path);
  ASSERT_EQ(c.ID.size(), 9u);
  EXPECT_TRUE(allDigits(c.ID));
  EXPECT_NE(c.ID[0], '0');
  EXPECT_EQ(c.Name, hostName());
  EXPECT_EQ(slurp(d / "config.json"), "{\n  \"id\": \"" + c.ID + "\",\n  \"name\": \"" + c.Name + "\"\n}");
  // A second start keeps what the first one made.
  EXPECT_EQ(loadConfig(d.path), c);
}

TEST(Config, OnlyTheIdLengthIsChecked) {
  struct {
    std::string id;
    bool kept;
  } cases[] = {
      {"12345678", false}, {"1234567890", false}, {"", false},
      {"012345678", true}, {"abcdefghi", true},   {"12 34 567", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    tmpDir d;
    std::string before = "{\"id\": \"" + tc.id + "\", \"name\": \"pc\"}";
    spit(d / "config.json", before);
    Config c = loadConfig(d.path);
    if (tc.kept) {
      EXPECT_EQ(c.ID, tc.id);
      EXPECT_EQ(slurp(d / "config.json"), before) << "nothing to complete, so nothing is written";
    } else {
      EXPECT_EQ(c.ID.size(), 9u);
      EXPECT_TRUE(allDigits(c.ID));
      EXPECT_NE(c.ID[0], '0');
      EXPECT_EQ(slurp(d / "config.json"), configText(c));
    }
  }
}

TEST(Config, UnknownKeysAreIgnoredAndKnownOnesKept) {
  tmpDir d;
  spit(d / "config.json", R"({"id":"111222333","extra":{"x":[1,2]},"name":"","pass_hash":"ab","later":7})");
  Config c = loadConfig(d.path);
  EXPECT_EQ(c.ID, "111222333");
  EXPECT_EQ(c.PassHash, "ab");
  EXPECT_EQ(c.Name, hostName());
  EXPECT_EQ(slurp(d / "config.json"), configText(c));
  EXPECT_FALSE(std::filesystem::exists(d / "config.json.bad"));
}

TEST(Config, AFileThatDoesNotDecodeIsKeptAsBad) {
  for (std::string text : {std::string(R"({"id":"111222333","pass_hash":"ab")"), std::string("[1]"),
                           std::string(R"({"id":111222333,"name":"pc"})")}) {
    SCOPED_TRACE(text);
    tmpDir d;
    spit(d / "config.json.bad", "older");
    spit(d / "config.json", text);
    Config c = loadConfig(d.path);
    EXPECT_EQ(c.ID.size(), 9u);
    EXPECT_EQ(slurp(d / "config.json.bad"), text);
    EXPECT_EQ(modeOf(d / "config.json.bad"), 0600u);
    EXPECT_EQ(slurp(d / "config.json"), configText(c));
  }
}
