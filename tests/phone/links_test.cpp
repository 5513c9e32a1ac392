// Local links, QR codes (read back with zbarimg) and the small text helpers.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "codec/codec.h"
#include "phone/session.h"
#include "rig.h"

namespace yarvo::test {
namespace {

using namespace std::chrono_literals;

// The result stays in network byte order, as in_addr holds it.
std::uint32_t v4(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A null addr makes an interface entry without an IPv4 address.
ifaceAddr up(const char* name, const char* addr) { return {name, true, false, addr != nullptr, addr ? v4(addr) : 0}; }

TEST(PhoneLinks, InterfaceFilter) {
  std::vector<ifaceAddr> addrs = {
      up("eth0", "192.168.1.20"),
      up("eth0", nullptr),  // fe80::1, plain IPv6
      up("eth0", "169.254.3.4"),
      {"lo", true, true, true, v4("127.0.0.1")},
      {"eth1", false, false, true, v4("10.0.0.9")},  // down
      up("YarvoNet", "10.1.0.1"),
      up("my-yarvo0", "10.1.0.2"),
      up("wg0", "10.2.0.1"),
      up("tun3", "10.3.0.1"),
      up("UTUN2", "10.4.0.1"),
      up("eth2", "100.64.0.1"),
      up("eth2", "100.127.255.254"),
      up("eth2", "100.128.0.1"),  // outside the shared range
      up("wlan0", "10.5.0.7"),
      up("eth0", "192.168.1.20"),  // a duplicate stays
  };
  EXPECT_EQ(phoneURLsOf(addrs, 7402),
            (std::vector<std::string>{"http://192.168.1.20:7402", "http://100.128.0.1:7402", "http://10.5.0.7:7402",
                                      "http://192.168.1.20:7402"}));
  EXPECT_TRUE(phoneURLsOf({}, 7402).empty());
  // The real list never offers loopback.
  for (auto& u : phoneURLs(7402)) EXPECT_EQ(u.find("http://127."), std::string::npos) << u;
}

// Needs zbarimg on the PATH; without it the output is empty and the caller's comparison fails. The
// checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string decodeQR(const std::string& dataURL) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(dataURL.rfind(prefix, 0), 0u);
  std::string png;
  EXPECT_TRUE(base64Decode(dataURL.substr(prefix.size()), png));
  // The IHDR's width and height.
  EXPECT_GT(png.size(), 24u);
  // The cast to uint8_t comes first because char may be signed: the byte dc, which is 220, would
  // otherwise extend to a negative number and spoil the upper bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // Width starts at byte 16, after the 8-byte PNG signature and the chunk's 4-byte length and
  // 4-byte type.
  EXPECT_EQ(be32(16), 220u);
  EXPECT_EQ(be32(20), 220u);
  // The process id keeps test processes that run side by side from overwriting each other's image.
  auto path = fs::temp_directory_path() / ("yarvo-qr-" + std::to_string(::getpid()) + ".png");
  // The temporary stream closes at the end of the statement, so the image is complete on disk
  // before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << png;
  std::string cmd = "zbarimg -q --raw " + path.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The PIN follows a #, and browsers do not send that part of a URL in the request.
TEST(PhoneQR, DecodesToTheLinkWithThePIN) {
  struct {
    std::string link, pin, text;
  } cases[] = {
      {"http://192.168.1.20:7402", "123456", "http://192.168.1.20:7402/#p=123456"},
      {"https://relay.example.net/r/p/abcdefghijklmnopqrstuvwxyz/", "987654",
       "https://relay.example.net/r/p/abcdefghijklmnopqrstuvwxyz/#p=987654"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(phoneQRText(c.link, c.pin), c.text);
    EXPECT_EQ(decodeQR(phoneQR(c.link, c.pin)), c.text);
  }
  // With or without the final slash, the same text.
  EXPECT_EQ(phoneQRText("https://h/p/r/", "1"), phoneQRText("https://h/p/r", "1"));
  // Too long for any version: no image, nothing cached.
  std::size_t before = qrCacheSize();
  EXPECT_EQ(phoneQR(std::string(8000, 'a'), "1"), "");
  EXPECT_EQ(qrCacheSize(), before);
}

TEST(PhoneQR, CacheHoldsSixteenThenStartsAfresh) {
  auto first = phoneQR("http://10.0.0.1:7402", "111111");
  EXPECT_EQ(phoneQR("http://10.0.0.1:7402", "111111"), first);
  // The cache is shared by the whole process and may hold entries from earlier tests, so the loop
  // runs until the size is right instead of adding a fixed number. Each new PIN makes a new text
  // and so a new entry.
  for (int i = 0; qrCacheSize() < 17; ++i) ASSERT_FALSE(phoneQR("http://10.0.0.2:7402", std::to_string(200000 + i)).empty());
  EXPECT_EQ(qrCacheSize(), 17u);
  (void)phoneQR("http://10.0.0.3:7402", "333333");
  // The text that finds 17 entries empties the cache and is then its only entry.
  EXPECT_EQ(qrCacheSize(), 1u);
}

// The port and brackets go and an IPv4-mapped address becomes plain IPv4. A bare IPv6 address is
// not cut at its last colon, and an unclosed bracket comes back unchanged.
TEST(PhoneHelpers, ReqIP) {
  struct {
    const char* remote;
    const char* ip;
  } cases[] = {{"192.168.1.5:5000", "192.168.1.5"}, {"[::1]:80", "::1"},       {"[::ffff:10.0.0.7]:9", "10.0.0.7"},
               {"[2001:db8::5]:0", "2001:db8::5"},  {"relay", "relay"},        {"relay:0", "relay"},
               {"2001:db8::5", "2001:db8::5"},      {"[broken:1", "[broken:1"}};
  for (auto& c : cases) EXPECT_EQ(reqIP(c.remote), c.ip) << c.remote;
}

// Up to 40960 bytes the quality stays as it is, however slow the drawing. Above that, 500ms takes
// off 10 but stops at 30, and 100ms adds 5 but stops at 70, so 68 becomes 70. From 150ms to 400ms
// nothing changes.
TEST(PhoneHelpers, QualityFollowsTheDrawingSpeed) {
  struct {
    int q;
    std::size_t bytes;
    Clock::duration rtt;
    int want;
  } cases[] = {
      {60, 50000, 500ms, 50}, {60, 30000, 5s, 60},   {60, 40960, 1s, 60},  {60, 40961, 100ms, 65},
      {35, 50000, 500ms, 30}, {70, 50000, 10ms, 70}, {68, 50000, 10ms, 70}, {60, 50000, 300ms, 60},
      {60, 50000, 400ms, 60}, {60, 50000, 150ms, 60},
  };
  for (auto& c : cases) EXPECT_EQ(phoneQuality(c.q, c.bytes, c.rtt), c.want) << c.q << " " << c.bytes;
}

}  // namespace
}  // namespace yarvo::test
