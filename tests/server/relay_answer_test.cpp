// The PC's answers as the relay rewrites them for the phone: what is taken
// out and added, the framing over keep-alive, upgrades and chunked bodies
// (whatever the pieces the bytes come in), and the heads it refuses.
#include <gtest/gtest.h>

#include "server/relay_answer.h"

namespace yarvo::server {
namespace {

struct ask {
  std::string method = "GET";
  bool upgrade = false;
};

struct fed {
  bool ok;
  std::string out, why;
};

// Feeds `in` in pieces of `piece` bytes (0: at once).
fed feedAll(const std::vector<ask>& asks, std::string_view in, std::size_t piece = 0) {
  pcAnswers a;
  for (const auto& q : asks) a.asked(q.method, q.upgrade);
  fed r{true, "", ""};
  if (piece == 0) piece = in.size();
  for (std::size_t at = 0; at < in.size() && r.ok; at += piece) r.ok = a.feed(in.substr(at, piece), r.out);
  r.why = a.why();
  return r;
}

const std::string kOurs = "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

TEST(RelayAnswer, WhatIsTakenOutAndAdded) {
  std::string in =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nService-Worker-Allowed: /\r\n"
      "Set-Cookie: a=b; Domain=relay.example; Path=/; domain=.example;Secure\r\n"
      "x-frame-options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors *\r\n\r\nhi";
  auto r = feedAll({{}}, in);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.out,
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: a=b; Path=/; Secure\r\n"
            "Content-Security-Policy: frame-ancestors *\r\n" + kOurs + "\r\nhi");
  // An answer that already carries our policy gets it once.
  auto once = feedAll({{}}, "HTTP/1.1 204 No Content\r\nContent-Security-Policy: frame-ancestors 'none'\r\n\r\n");
  EXPECT_EQ(once.out,
            "HTTP/1.1 204 No Content\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n\r\n");
  EXPECT_EQ(hostOnlyCookie("sid=1;Domain=x"), "sid=1");
  EXPECT_EQ(hostOnlyCookie("domain=1; HttpOnly"), "domain=1; HttpOnly") << "a cookie named domain stays";
  // Under a path link a cookie's path goes below the room's.
  EXPECT_EQ(hostOnlyCookie("d=1; Path=/; HttpOnly", "/r/p/room"), "d=1; Path=/r/p/room/; HttpOnly");
  EXPECT_EQ(hostOnlyCookie("d=1; path=/papi", "/r/p/room"), "d=1; Path=/r/p/room/papi");
  EXPECT_EQ(hostOnlyCookie("d=1; Path=x; Path", "/r/p/room"), "d=1") << "no path: the default one, below the room";
  EXPECT_EQ(hostOnlyCookie("d=1; Path=/", ""), "d=1; Path=/");
}

// One keep-alive stream of answers of every framing; a body that looks
// like a head is a body, and a HEAD's Content-Length frames nothing.
TEST(RelayAnswer, FramingOverKeepAliveInAnyPieces) {
  std::vector<ask> asks = {{"POST"}, {}, {"HEAD"}, {}, {"GET", true}};
  std::string in =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nHTTP/\r\n00a\r\n0123456789\r\n0\r\n"
      "Set-Cookie: t=1; Domain=x\r\n\r\n"
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"
      "HTTP/1.1 200 OK\nService-Worker-Allowed: /\n\n";
  std::string want =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kOurs + "\r\n5\r\nHTTP/\r\na\r\n0123456789\r\n0\r\n\r\n"
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n" + kOurs + "\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n" + kOurs + "\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + kOurs + "\r\nabc"
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"
      "HTTP/1.1 200 OK\nService-Worker-Allowed: /\n\n";
  for (std::size_t piece : {0, 1, 2, 3, 7, 64}) {
    auto r = feedAll(asks, in, piece);
    EXPECT_TRUE(r.ok) << piece << ": " << r.why;
    EXPECT_EQ(r.out, want) << "in pieces of " << piece;
  }
  pcAnswers a;
  a.asked("GET", true);
  std::string out;
  EXPECT_TRUE(a.feed("HTTP/1.1 101 Switching Protocols\r\n\r\n", out));
  EXPECT_TRUE(a.upgraded());
  EXPECT_EQ(a.upgradeAnswer(), 101);
  // Without a length the body runs to the end of the stream.
  auto toEnd = feedAll({{}, {}}, "HTTP/1.0 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(toEnd.out, "HTTP/1.0 200 OK\r\n" + kOurs + "\r\nHTTP/1.1 200 OK\r\n\r\n");
}

TEST(RelayAnswer, HeadsItCannotRead) {
  struct tc {
    std::string name, in;
    std::vector<ask> asks = {{}};
  };
  std::vector<tc> cases = {
      {"a bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n"},
      {"a bare LF inside a line", "HTTP/1.1 200 OK\r\nA: 1\nService-Worker-Allowed: /\r\n\r\n"},
      {"a folded line", "HTTP/1.1 200 OK\r\nA: 1\r\n Service-Worker-Allowed: /\r\n\r\n"},
      {"a space before the colon", "HTTP/1.1 200 OK\r\nService-Worker-Allowed : /\r\n\r\n"},
      {"no colon", "HTTP/1.1 200 OK\r\nService-Worker-Allowed\r\n\r\n"},
      {"NUL", std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 25)},
      {"both lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n"},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\n"},
      {"another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"no status line", "HTP/1.1 200 OK\r\n\r\n"},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"HTTP/2", "HTTP/2 200\r\n\r\n"},
      {"an answer nobody asked for", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}},
      {"a 101 without an upgrade", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
      {"a tunnel", "HTTP/1.1 200 OK\r\n\r\n", {{"CONNECT"}}},
      {"a chunk line with a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x\nGET / HTTP/1.1\r\n"},
      {"a chunk size of 17 digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\n"},
      {"a chunk size in no hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n"},
      {"no CRLF after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n"},
      {"a head over 64 KiB", "HTTP/1.1 200 OK\r\nA: " + std::string(70000, 'a')},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0, 1}) {
      if (piece == 1 && c.in.size() > 1000) continue;
      auto r = feedAll(c.asks, c.in, piece);
      EXPECT_FALSE(r.ok) << c.name << " in pieces of " << piece;
      EXPECT_FALSE(r.why.empty()) << c.name;
      // Nothing of the refused head reaches the phone.
      EXPECT_EQ(r.out.find("Service-Worker-Allowed"), std::string::npos) << c.name;
      EXPECT_EQ(r.out.find("GET /"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace yarvo::server
