#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/app.h"
#include "app/secret.h"
#include "tmpdir.h"

using namespace yarvo;
using yarvo::test::slurp;
using yarvo::test::tmpDir;

namespace {

// PBKDF2-HMAC-SHA-256, 200000 rounds, of "pässwörd" (UTF-8) with the salt
// bytes 00..0f, computed with Python's hashlib.
const std::string kSaltHex = "000102030405060708090a0b0c0d0e0f";
const std::string kKeyHex = "92a6267bd5b55bb4c2db65d479231d154194ed87b03f73eab994c91d7d5b0908";

Config baseConfig() {
  Config c;
  c.ID = "123456789";
  c.Name = "pc";
  return c;
}

}  // namespace

TEST(Secret, DerivedKeyMatchesAnIndependentValue) {
  std::string salt;
  ASSERT_TRUE(hexDecode(kSaltHex, salt));
  auto k = deriveKey("pässwörd", salt);
  ASSERT_FALSE(k.err);
  EXPECT_EQ(hexEncode(k.value), kKeyHex);
}

TEST(Secret, RandomValuesHaveTheirForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto d = randDigits(9);
    ASSERT_EQ(d.size(), 9u);
    EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(d[0], '0');
    auto p = randPass();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos) << p;
    auto r = newRoomName();
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    auto t = newToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Base32 against RFC 4648's test vector, lower-cased and unpadded.
  EXPECT_EQ(base32Lower("foobar"), "mzxw6ytboi");
}

TEST(Passwords, NewPasswordRules) {
  struct {
    std::string pw;
    std::string err;
  } cases[] = {
      {"1234567", "Use at least 8 characters."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "Use at least 8 characters."},  // 7 accented, 14 bytes
      {std::string(101, 'a'), "That password is too long."},
      {std::string(101, '\x80'), "That password is too long."},  // stray bytes count one each
  };
  tmpDir d;
  App app(d.path, baseConfig());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pw.size());
    auto err = app.SetFixedPass(tc.pw);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), tc.err);
    EXPECT_FALSE(app.HasFixedPass());
    err = app.SetPhonePass(tc.pw);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), tc.err);
    EXPECT_FALSE(app.HasPhonePass());
  }
  EXPECT_FALSE(std::filesystem::exists(d / "config.json")) << "a refused password saves nothing";
}

TEST(Passwords, FixedPasswordBesideTheSessionPassword) {
  tmpDir d;
  App app(d.path, baseConfig());
  app.NewPassword();
  const std::string session = app.Password();
  ASSERT_EQ(session.size(), 6u);

  const std::string accented = "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xae\xc3\xb4";  // 8 letters, 16 bytes
  ASSERT_FALSE(app.SetFixedPass(accented));
  EXPECT_TRUE(app.HasFixedPass());
  auto file = slurp(d / "config.json");
  EXPECT_NE(file.find("\"pass_salt\": \"" + app.cfg.PassSalt + "\""), std::string::npos);
  EXPECT_NE(file.find("\"pass_hash\": \"" + app.cfg.PassHash + "\""), std::string::npos);
  EXPECT_EQ(file.find(accented), std::string::npos) << "the password itself is never stored";
  EXPECT_EQ(app.cfg.PassSalt.size(), 32u);
  EXPECT_EQ(app.cfg.PassHash.size(), 64u);

  EXPECT_TRUE(app.CheckPass(accented));
  EXPECT_TRUE(app.CheckPass(session));
  EXPECT_FALSE(app.CheckPass(accented.substr(0, 14)));
  EXPECT_FALSE(app.CheckPhonePass(accented)) << "the fixed password does not open phone mode";

  ASSERT_FALSE(app.SetFixedPass(""));
  EXPECT_FALSE(app.HasFixedPass());
  EXPECT_TRUE(app.CheckPass(session));
  EXPECT_FALSE(app.CheckPass(accented));
  EXPECT_EQ(slurp(d / "config.json"), configText(baseConfig()));
}

TEST(Passwords, CheckPassRefusesEmptyAndOverlongTexts) {
  Config c = baseConfig();
  // Stored key of a 101-byte password (made by hand, since setting one is
  // refused): the check must still say no.
  std::string salt;
  hexDecode(kSaltHex, salt);
  const std::string longPw(101, 'x');
  c.PassSalt = kSaltHex;
  c.PassHash = hexEncode(deriveKey(longPw, salt).value);
  tmpDir d;
  App app(d.path, c);
  app.pass = "";  // no session password yet: an empty text must not match it
  EXPECT_FALSE(app.CheckPass(""));
  EXPECT_FALSE(app.CheckPass(longPw));
  app.pass = longPw;
  EXPECT_FALSE(app.CheckPass(longPw));
}

TEST(Passwords, StoredValuesThatAreNotHexNeverMatch) {
  Config c = baseConfig();
  c.PassSalt = kSaltHex;
  c.PassHash = kKeyHex;
  c.PhonePassSalt = "zz" + kSaltHex.substr(2);
  c.PhonePassHash = kKeyHex;
  tmpDir d;
  App app(d.path, c);
  app.NewPassword();
  EXPECT_TRUE(app.CheckPass("pässwörd"));
  EXPECT_FALSE(app.CheckPhonePass("pässwörd"));
  app.cfg.PassHash = kKeyHex.substr(0, 62);  // 31 bytes
  EXPECT_FALSE(app.CheckPass("pässwörd"));
}

TEST(Passwords, PhonePasswordAndItsRoom) {
  tmpDir d;
  App app(d.path, baseConfig());
  app.NewPassword();
  EXPECT_EQ(app.PhoneRoom(), "");
  EXPECT_FALSE(app.CheckPhonePass("whatever1"));

  ASSERT_FALSE(app.SetPhonePass("phone-pass-1"));
  auto room1 = app.PhoneRoom();
  EXPECT_EQ(room1.size(), 26u);
  ASSERT_FALSE(app.SetPhonePass("phone-pass-2"));
  auto room2 = app.PhoneRoom();
  EXPECT_NE(room1, room2);
  EXPECT_TRUE(app.CheckPhonePass("phone-pass-2"));
  EXPECT_FALSE(app.CheckPhonePass("phone-pass-1"));
  EXPECT_FALSE(app.CheckPhonePass(app.Password())) << "the session password does not open phone mode";
  EXPECT_NE(slurp(d / "config.json").find("\"phone_room\": \"" + room2 + "\""), std::string::npos);

  app.setPhoneOn(true);
  ASSERT_FALSE(app.SetPhonePass(""));
  EXPECT_EQ(app.PhoneRoom(), "");
  EXPECT_FALSE(app.HasPhonePass());
  Config want = baseConfig();
  want.PhoneOn = true;  // clearing the password leaves the switch alone
  EXPECT_EQ(slurp(d / "config.json"), configText(want));

  // A room left in the file without a phone password reads as none.
  app.cfg.PhoneRoom = "leftover";
  EXPECT_EQ(app.PhoneRoom(), "");
}
