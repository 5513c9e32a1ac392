// TOTP against the RFCs' own vectors, the one-use rule, the otpauth link and
// its QR code read back with zbarimg.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "helpers.h"
#include "qr/qr.h"
#include "server/totp.h"

namespace yarvo::test {
namespace {

// RFC 6238's SHA-1 seed.
const std::string kSeed = "12345678901234567890";

TEST(Totp, RFC6238Vectors) {
  struct {
    std::int64_t t;
    std::int64_t step;
    const char* code;
  } cases[] = {
      {59, 1, "94287082"},
      {1111111109, 37037036, "07081804"},
      {1111111111, 37037037, "14050471"},
      {1234567890, 41152263, "89005924"},
      {2000000000, 66666666, "69279037"},
      {20000000000, 666666666, "65353130"},  // past 2038: the counter is 64 bits
  };
  for (auto& c : cases) {
    EXPECT_EQ(srv::totpStep(c.t), c.step) << c.t;
    EXPECT_EQ(srv::totpCode(kSeed, c.step, 8), c.code) << c.t;
    // Six digits are the same number's last six.
    EXPECT_EQ(srv::totpCode(kSeed, c.step), std::string(c.code).substr(2)) << c.t;
  }
  EXPECT_EQ(srv::totpStep(-1), -1);
  EXPECT_EQ(srv::totpStep(-30), -1);
  EXPECT_EQ(srv::totpStep(-31), -2);
}

TEST(Totp, VerifyTakesTheWindowOnceAndInOrder) {
  const std::int64_t now = 1111111111;  // step 37037037
  const std::int64_t step = srv::totpStep(now);
  auto code = [&](std::int64_t s) { return srv::totpCode(kSeed, s); };

  EXPECT_EQ(srv::totpVerify(kSeed, code(step), now, -1), step);
  EXPECT_EQ(srv::totpVerify(kSeed, code(step - 1), now, -1), step - 1);
  EXPECT_EQ(srv::totpVerify(kSeed, code(step + 1), now, -1), step + 1);
  EXPECT_EQ(srv::totpVerify(kSeed, code(step - 2), now, -1), std::nullopt);
  EXPECT_EQ(srv::totpVerify(kSeed, code(step + 2), now, -1), std::nullopt);

  // A code accepted once: neither it nor an older one of the window again.
  EXPECT_EQ(srv::totpVerify(kSeed, code(step), now, step), std::nullopt);
  EXPECT_EQ(srv::totpVerify(kSeed, code(step - 1), now, step), std::nullopt);
  EXPECT_EQ(srv::totpVerify(kSeed, code(step + 1), now, step), step + 1);
  // Still refused half a minute on, while its step is in the window.
  EXPECT_EQ(srv::totpVerify(kSeed, code(step), now + 30, step), std::nullopt);

  // What people type around the digits, and what they must not.
  std::string c = code(step);
  EXPECT_EQ(srv::totpVerify(kSeed, c.substr(0, 3) + " " + c.substr(3), now, -1), step);
  EXPECT_EQ(srv::totpVerify(kSeed, " " + c + " ", now, -1), step);
  for (std::string bad : {std::string(), c.substr(0, 5), c + "0", "0" + c, c.substr(0, 5) + "x",
                          c.substr(0, 3) + "-" + c.substr(3), "+" + c.substr(1), std::string(6, '\0')})
    EXPECT_EQ(srv::totpVerify(kSeed, bad, now, -1), std::nullopt) << bad;
  // Another seed's code.
  EXPECT_EQ(srv::totpVerify("another seed of twenty", c, now, -1), std::nullopt);
  // The Unix epoch's window has no step -1.
  EXPECT_EQ(srv::totpVerify(kSeed, srv::totpCode(kSeed, 0), 5, -1), 0);
}

TEST(Totp, Seeds) {
  std::string a = srv::totpSeed(), b = srv::totpSeed();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(Base32, RFC4648VectorsAndRefusals) {
  struct {
    const char* plain;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "MY======"},
               {"fo", "MZXQ===="},
               {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (auto& c : cases) {
    EXPECT_EQ(srv::base32Encode(c.plain), c.text);
    EXPECT_EQ(srv::base32Decode(c.text), c.plain) << c.text;
    std::string bare = c.text;
    bare.erase(bare.find_last_not_of('=') + 1);
    EXPECT_EQ(srv::base32Encode(c.plain, false), bare);
    EXPECT_EQ(srv::base32Decode(bare), c.plain) << bare;
  }
  EXPECT_EQ(srv::base32Decode("mzxw6ytboi"), "foobar");
  EXPECT_EQ(srv::base32Encode(kSeed, false), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // Bytes of every value survive the round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(srv::base32Decode(srv::base32Encode(all)), all);
  for (const char* bad : {"M", "MZX", "MZXW6Y", "MZ======", "MY=", "MY=======", "MZXW6YTB========", "MY==MY==",
                          "M1======", "MZ XQ", "MZ=XQ===", "MZXR===="})
    EXPECT_EQ(srv::base32Decode(bad), std::nullopt) << bad;
}

TEST(Totp, OtpauthURI) {
  EXPECT_EQ(srv::otpauthURI("Yarvo", "ann", kSeed),
            "otpauth://totp/Yarvo:ann?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Yarvo");
  // Blanks, colons, ampersands and non-ASCII names cannot break the label or the query.
  EXPECT_EQ(srv::otpauthURI("Our Yarvo: home&co", "ann@example.org", "\xff"),
            "otpauth://totp/Our%20Yarvo%3A%20home%26co:ann%40example.org?secret=74&issuer=Our%20Yarvo%3A%20home%26co");
  EXPECT_EQ(srv::otpauthURI("Yarvo", "J\xc3\xb6rg", "a"), "otpauth://totp/Yarvo:J%C3%B6rg?secret=ME&issuer=Yarvo");
}

std::string zbar(const std::string& png) {
  auto path = std::filesystem::temp_directory_path() / ("yarvo-totp-qr-" + std::to_string(::getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  std::string out;
  if (FILE* p = ::popen(("zbarimg -q --raw " + path.string()).c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Totp, QRCodeReadsBackAsTheURI) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) SKIP_OR_FAIL_ON_CI("zbarimg (zbar-tools) is missing");
  const std::string prefix = "data:image/png;base64,";
  for (std::string account : {"ann", "a.rather.long.name+totp@families-and-teams.example.org"}) {
    std::string uri = srv::otpauthURI("Yarvo at home", account, srv::totpSeed());
    std::string url = qrDataURL(uri);
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
    std::string png;
    ASSERT_TRUE(base64Decode(url.substr(prefix.size()), png));
    EXPECT_EQ(zbar(png), uri);
  }
  // Nothing that no QR code holds.
  EXPECT_EQ(qrDataURL(std::string(8000, 'a')), "");
}

}  // namespace
}  // namespace yarvo::test
