// How the relay reads and rewrites a phone's request head: what reaches the
// PC, and what is refused before it could be read two ways.
#include <gtest/gtest.h>

#include "server/relay_head.h"

namespace yarvo::test {
namespace {

namespace srv = yarvo::server;

const std::string kRoom = "abcdefghijklmnopqrstuvwx27";

std::string head(const std::string& target, const std::string& headers = "Host: relay.example:443\r\n",
                 const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\n" + headers + "\r\n";
}

TEST(RelayHead, Rewrites) {
  struct tc {
    std::string name, raw, wantHead;
  };
  std::string p = "/r/p/" + kRoom;
  std::vector<tc> cases = {
      {"prefix off, Host kept, ours added", head(p + "/phone.js"),
       "GET /phone.js HTTP/1.1\r\nHost: relay.example:443\r\nX-Yarvo-Client: 198.51.100.7\r\n\r\n"},
      {"query kept", head(p + "/pws?t=abc&d=1"),
       "GET /pws?t=abc&d=1 HTTP/1.1\r\nHost: relay.example:443\r\nX-Yarvo-Client: 198.51.100.7\r\n\r\n"},
      {"a phone's own X-Yarvo-Client, any case, is dropped",
       head(p + "/", "X-Yarvo-Client: 10.9.9.9\r\nHost: h\r\nx-yarvo-CLIENT:  127.0.0.1 \r\n"),
       "GET / HTTP/1.1\r\nHost: h\r\nX-Yarvo-Client: 198.51.100.7\r\n\r\n"},
      {"dot segments stay below the room, for the PC to resolve", head(p + "/../other"),
       "GET /../other HTTP/1.1\r\nHost: relay.example:443\r\nX-Yarvo-Client: 198.51.100.7\r\n\r\n"},
      {"an encoded dot that is no climb passes", head(p + "/a%2e.js"),
       "GET /a%2e.js HTTP/1.1\r\nHost: relay.example:443\r\nX-Yarvo-Client: 198.51.100.7\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto h = srv::readPhoneHead(c.raw, "/r/p/", "198.51.100.7", {});
    EXPECT_EQ(h.status, 0) << c.name << ": " << h.error;
    EXPECT_EQ(h.head, c.wantHead) << c.name;
    EXPECT_EQ(h.room, kRoom) << c.name;
  }
}

TEST(RelayHead, RefusesWhatParsersReadTwoWays) {
  std::string p = "/r/p/" + kRoom + "/";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"length and chunked", head(p, "Host: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n")},
      {"two lengths, even equal", head(p, "Host: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n")},
      {"a length that is no number", head(p, "Host: h\r\nContent-Length: +5\r\n")},
      {"a coding we cannot frame", head(p, "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n")},
      {"encoded dots", head(p + "%2e%2e/x")},
      {"encoded dots, upper case, mixed", head(p + ".%2E/x")},
      {"an encoded slash after dots", head(p + "..%2Fx")},
      {"an encoded backslash", head(p + "..%5cx")},
      {"a folded header", head(p, "Host: h\r\nX-A: 1\r\n  2\r\n")},
      {"space before the colon", head(p, "Host : h\r\n")},
      {"a bare LF inside a line", head(p, "Host: h\nX-A: 1\r\n")},
      {"no Host", head(p, "Accept: */*\r\n")},
      {"two Hosts", head(p, "Host: a\r\nHost: b\r\n")},
      {"outside the public side", head("/r/acct/start")},
      {"absolute form", head("http://evil" + p)},
      {"HTTP/2 preface", head(p, "Host: h\r\n", "HTTP/2.0")},
  };
  for (const auto& [name, raw] : cases) {
    auto h = srv::readPhoneHead(raw, "/r/p/", "198.51.100.7", {});
    EXPECT_EQ(h.status, 400) << name;
    EXPECT_TRUE(h.head.empty()) << name;
  }
}

TEST(RelayHead, FramingAndRedirects) {
  std::string p = "/r/p/" + kRoom;
  auto bare = srv::readPhoneHead(head(p), "/r/p/", "1.2.3.4", {});
  EXPECT_EQ(bare.status, 308);
  EXPECT_EQ(bare.location, p + "/");
  auto query = srv::readPhoneHead(head(p + "?x=1"), "/r/p/", "1.2.3.4", {});
  EXPECT_EQ(query.location, p + "/?x=1");

  auto up = srv::readPhoneHead(
      head(p + "/pws", "Host: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"), "/r/p/", "1.2.3.4", {});
  EXPECT_TRUE(up.upgrade);
  auto noUp = srv::readPhoneHead(head(p + "/pws", "Host: h\r\nUpgrade: websocket\r\n"), "/r/p/", "1.2.3.4", {});
  EXPECT_FALSE(noUp.upgrade) << "Upgrade without Connection: upgrade is no upgrade";

  auto chunked = srv::readPhoneHead(head(p + "/", "Host: h\r\nTransfer-Encoding: Chunked\r\n"), "/r/p/", "1.2.3.4", {});
  EXPECT_TRUE(chunked.chunked);
  auto len = srv::readPhoneHead(head(p + "/", "Host: h\r\nContent-Length: 12\r\n"), "/r/p/", "1.2.3.4", {});
  EXPECT_EQ(len.contentLength, 12u);

  EXPECT_TRUE(srv::readPhoneHead(head(p + "/"), "/r/p/", "1.2.3.4", {}).keepAlive);
  EXPECT_FALSE(srv::readPhoneHead(head(p + "/", "Host: h\r\nConnection: close\r\n"), "/r/p/", "1.2.3.4", {}).keepAlive);
  EXPECT_FALSE(srv::readPhoneHead(head(p + "/", "", "HTTP/1.0"), "/r/p/", "1.2.3.4", {}).keepAlive);
}

// With a room domain the Host names the room and every other rule holds;
// a service worker's script is refused in both modes.
TEST(RelayHead, OnARoomsOwnOrigin) {
  srv::roomDomain rd{"p.example.net", "https"};
  std::string own = "Host: " + kRoom + ".P.example.net\r\n";
  auto h = srv::readPhoneHead(head("/r/p/x/a?b", own), "/r/p/", "1.2.3.4", {}, rd);
  EXPECT_EQ(h.status, 0) << h.error;
  EXPECT_EQ(h.room, kRoom);
  EXPECT_EQ(h.head, "GET /r/p/x/a?b HTTP/1.1\r\n" + own + "X-Yarvo-Client: 1.2.3.4\r\n\r\n");
  struct tc {
    std::string name, raw;
    int status;
  };
  std::vector<tc> cases = {
      {"absolute form", head("http://evil/", own), 400},
      {"two Hosts, the first the room's", head("/", own + "Host: other\r\n"), 400},
      {"length and chunked", head("/", own + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"encoded dots", head("/%2e%2e/x", own), 400},
      {"a service worker", head("/sw.js", own + "Service-Worker: script\r\n"), 403},
      {"a service worker on the path link", head("/r/p/" + kRoom + "/sw.js", "Host: h\r\nService-Worker: script\r\n"), 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(srv::readPhoneHead(c.raw, "/r/p/", "1.2.3.4", {}, rd).status, c.status) << c.name;
    EXPECT_EQ(srv::readPhoneHead(c.raw, "/r/p/", "1.2.3.4", {}, rd).head, "") << c.name;
  }
  EXPECT_EQ(srv::readPhoneHead(head("/r/p/" + kRoom + "/sw.js", "Host: h\r\nService-Worker: script\r\n"), "/r/p/",
                               "1.2.3.4", {}).status, 403);
  auto moved = srv::readPhoneHead(head("/r/p/" + kRoom + "/x?y", "Host: p.example.net\r\n"), "/r/p/", "1.2.3.4", {}, rd);
  EXPECT_EQ(moved.status, 308);
  EXPECT_EQ(moved.location, "https://" + kRoom + ".p.example.net/x?y");
}

TEST(RelayHead, ClientBehindATrustedFront) {
  auto front = srv::parseCIDR("127.0.0.0/8").value;
  std::string raw = head("/r/p/" + kRoom + "/", "Host: h\r\nX-Forwarded-For: 203.0.113.9, 2001:db8::5\r\n");
  EXPECT_EQ(srv::readPhoneHead(raw, "/r/p/", "127.0.0.1", {front}).client, "2001:db8::5");
  // Anyone else's X-Forwarded-For is their own word: the peer counts.
  EXPECT_EQ(srv::readPhoneHead(raw, "/r/p/", "198.51.100.7", {front}).client, "198.51.100.7");
}

TEST(RelayHead, RoomNames) {
  EXPECT_TRUE(srv::validRoom(kRoom));
  for (std::string bad : std::vector<std::string>{"", "abc", kRoom + "a", "Abcdefghijklmnopqrstuvwx27", "abcdefghijklmnopqrstuvwx18",
                          "abcdefghijklmnopqrstuvwx2="})
    EXPECT_FALSE(srv::validRoom(bad)) << bad;
}

}  // namespace
}  // namespace yarvo::test
