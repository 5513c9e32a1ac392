// Secrets sealed under the key file beside the database, the key file's own
// rules, and the recovery codes hashed under that key.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "helpers.h"
#include "server/recovery.h"
#include "server/seal.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;

srv::sealKey testKey(char fill = 'k') { return srv::sealKey::fromBytes(std::string(32, fill)); }

TEST(Seal, RoundTripAndEveryChangeRefused) {
  auto k = testKey();
  std::string seed = "twenty bytes of seed";
  std::string s = k.seal(seed, "account 7");
  EXPECT_EQ(k.open(s, "account 7"), seed);
  // A fresh nonce each time: the same secret never seals to the same bytes.
  EXPECT_NE(k.seal(seed, "account 7"), s);
  EXPECT_EQ(k.open(k.seal("", "a"), "a"), "");

  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string bad = s;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_EQ(k.open(bad, "account 7"), std::nullopt) << "byte " << i;
  }
  EXPECT_EQ(k.open(s.substr(0, s.size() - 1), "account 7"), std::nullopt);
  EXPECT_EQ(k.open(s + "x", "account 7"), std::nullopt);
  EXPECT_EQ(k.open("", "account 7"), std::nullopt);
  EXPECT_EQ(k.open(s, "account 70"), std::nullopt);
  EXPECT_EQ(k.open(s, ""), std::nullopt);
  EXPECT_EQ(testKey('K').open(s, "account 7"), std::nullopt);
  EXPECT_EQ(srv::sealKey().open(s, "account 7"), std::nullopt);
}

TEST(Seal, TotpSeedOpensForItsAccountOnly) {
  auto k = testKey();
  std::string sealed = srv::sealTotpSeed(k, 7, "seed");
  EXPECT_EQ(srv::openTotpSeed(k, 7, sealed), "seed");
  EXPECT_EQ(srv::openTotpSeed(k, 8, sealed), std::nullopt);
  EXPECT_EQ(srv::openTotpSeed(k, 70, sealed), std::nullopt);
  // Nor is it a secret of another purpose under the same key.
  EXPECT_EQ(k.open(sealed, "account 7"), std::nullopt);
}

struct keyDir {
  std::string dir = tempDir("seal");
  std::string path = srv::sealKeyPath(dir);
  ~keyDir() { fs::remove_all(dir); }
  void write(const std::string& text, mode_t mode = 0600) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
};

TEST(SealKeyFile, MadeOnceWith0600ThenReadBack) {
  keyDir d;
  EXPECT_EQ(d.path, d.dir + "/yarvo-server.key");
  auto first = srv::sealKey::load(d.path, true);
  ASSERT_TRUE(first.ok()) << first.err.message();
  struct stat st {};
  ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(d.path), 65u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.dir), fs::directory_iterator()), 1);  // no temporary left

  // A second start reads the same key: what the first sealed, the second opens.
  std::string sealed = first.value.seal("secret", "a");
  for (bool mayMake : {true, false}) {
    auto again = srv::sealKey::load(d.path, mayMake);
    ASSERT_TRUE(again.ok()) << again.err.message();
    EXPECT_EQ(again.value.open(sealed, "a"), "secret");
    EXPECT_EQ(again.value.mac("x"), first.value.mac("x"));
  }
  // The file's key is not the one that seals or MACs: a leaked MAC shows nothing of it.
  std::string hex;
  std::ifstream(d.path) >> hex;
  std::string raw;
  ASSERT_TRUE(hexDecode(hex, raw));
  EXPECT_EQ(srv::sealKey::fromBytes(raw).open(sealed, "a"), "secret");
  EXPECT_NE(srv::sealKey::fromBytes(raw).mac("x"), srv::sealKey::fromBytes(std::string(32, 'k')).mac("x"));
}

TEST(SealKeyFile, RefusedWithASentence) {
  const std::string good(64, 'a');
  struct {
    const char* what;
    std::string text;
    mode_t mode;
    const char* says;
  } cases[] = {
      {"readable by others", good + "\n", 0644, "can be read or changed by other users (mode 0644)"},
      {"readable by the group", good + "\n", 0640, "(mode 0640)"},
      {"writable by the group", good + "\n", 0620, "(mode 0620)"},
      {"empty", "", 0600, "is not a yarvo-server key"},
      {"short", std::string(62, 'a') + "\n", 0600, "is not a yarvo-server key"},
      {"long", good + "aa\n", 0600, "is not a yarvo-server key"},
      {"not hex", std::string(63, 'a') + "g\n", 0600, "is not a yarvo-server key"},
      {"two lines", good + "\n\n", 0600, "is not a yarvo-server key"},
      {"blank for newline", good + " ", 0600, "is not a yarvo-server key"},
  };
  for (auto& c : cases) {
    keyDir d;
    d.write(c.text, c.mode);
    auto r = srv::sealKey::load(d.path, true);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.err.message().find(d.path), std::string::npos) << r.err.message();
    EXPECT_NE(r.err.message().find(c.says), std::string::npos) << c.what << ": " << r.err.message();
    // Never replaced: the sealed secrets may still need it.
    std::ifstream f(d.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), c.text) << c.what;
  }

  // Written by hand, without the newline or in upper case: taken.
  for (std::string text : {good, std::string(64, 'A') + "\n"}) {
    keyDir d;
    d.write(text);
    auto r = srv::sealKey::load(d.path, false);
    EXPECT_TRUE(r.ok()) << r.err.message();
  }

  keyDir d;
  auto missing = srv::sealKey::load(d.path, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err.message().find("is missing"), std::string::npos) << missing.err.message();
  EXPECT_FALSE(fs::exists(d.path));

  d.write(good + "\n");
  fs::rename(d.path, d.dir + "/elsewhere");
  fs::create_symlink(d.dir + "/elsewhere", d.path);
  auto linked = srv::sealKey::load(d.path, true);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.err.message().find("symbolic link"), std::string::npos) << linked.err.message();

  auto folder = srv::sealKey::load(d.dir, true);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.err.message().find("not a regular file"), std::string::npos) << folder.err.message();

  auto noDir = srv::sealKey::load(d.dir + "/gone/yarvo-server.key", true);
  ASSERT_FALSE(noDir.ok());
  EXPECT_NE(noDir.err.message().find("Cannot make the key file"), std::string::npos) << noDir.err.message();
}

TEST(Recovery, CodesAreSingleUseAndBoundToTheAccount) {
  auto k = testKey();
  auto rc = srv::newRecoveryCodes(k, 7);
  ASSERT_EQ(rc.codes.size(), 10u);
  ASSERT_EQ(rc.hashes.size(), 10u);
  std::set<std::string> distinct(rc.codes.begin(), rc.codes.end());
  EXPECT_EQ(distinct.size(), 10u);
  for (std::size_t i = 0; i < rc.codes.size(); ++i) {
    const auto& c = rc.codes[i];
    ASSERT_EQ(c.size(), 19u) << c;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 5 == 4)
        EXPECT_EQ(c[j], '-') << c;
      else
        EXPECT_NE(std::string_view("0123456789abcdefghjkmnpqrstvwxyz").find(c[j]), std::string_view::npos) << c;
    }
    EXPECT_EQ(rc.hashes[i].size(), 64u);
    EXPECT_TRUE(isLowerHex(rc.hashes[i], 64));
    EXPECT_EQ(srv::matchRecoveryCode(k, 7, c, rc.hashes), i);
  }

  // The caller removes the hash that matched: the code is then spent.
  auto hashes = rc.hashes;
  auto at = srv::matchRecoveryCode(k, 7, rc.codes[3], hashes);
  ASSERT_EQ(at, 3u);
  hashes.erase(hashes.begin() + static_cast<std::ptrdiff_t>(*at));
  EXPECT_EQ(srv::matchRecoveryCode(k, 7, rc.codes[3], hashes), std::nullopt);
  EXPECT_EQ(srv::matchRecoveryCode(k, 7, rc.codes[4], hashes), 3u);

  // Another account's or another key's table does not know it.
  EXPECT_EQ(srv::matchRecoveryCode(k, 8, rc.codes[0], rc.hashes), std::nullopt);
  EXPECT_EQ(srv::matchRecoveryCode(testKey('K'), 7, rc.codes[0], rc.hashes), std::nullopt);
  EXPECT_EQ(srv::matchRecoveryCode(k, 7, rc.codes[0], {}), std::nullopt);
}

TEST(Recovery, TypedForgivinglyButOnlyWhole) {
  auto k = testKey();
  const std::string code = "0123-4567-89ab-hjkm";
  std::vector<std::string> hashes = {srv::recoveryHash(k, 1, code)};
  ASSERT_FALSE(hashes[0].empty());
  for (std::string typed : {"0123456789abhjkm", "0123 4567 89AB HJKM", " o123-4567-89ab-hjkm", "OI23-4567-89ab-hjkm",
                            "0l23-4567-89ab-hjkm", "0-1-2-3-4567-89ab-hjkm"})
    EXPECT_EQ(srv::matchRecoveryCode(k, 1, typed, hashes), 0u) << typed;
  for (std::string typed : {"", "0123-4567-89ab-hjk", "0123-4567-89ab-hjkmm", "0123-4567-89ab-hjku",
                            "0123_4567_89ab_hjkm", "0123-4567-89ab-hjkn", "0123-4567-89ab-hjkm\n"})
    EXPECT_EQ(srv::matchRecoveryCode(k, 1, typed, hashes), std::nullopt) << typed;
  EXPECT_EQ(srv::recoveryHash(k, 1, "not a code"), "");
}

}  // namespace
}  // namespace yarvo::test
