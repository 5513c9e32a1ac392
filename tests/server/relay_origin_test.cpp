// One origin per room: what a room's PC can no longer do to other rooms on
// the shared origin (frame them, claim them with a service worker, share
// cookies), who may register there, and rooms on origins of their own
// under -room-domain.
#include <fmt/format.h>

#include "relay_fixture.h"
#include "server/options.h"
#include "server/room_domain.h"

namespace yarvo::test {
namespace {

const std::string kNoRoomDomain = "This Yarvo server has no room domain, so it cannot relay phones for accounts.";

awaitable<http::response<http::string_body>> oneRequest(unsigned short port, std::string raw) {
  phone p(co_await asio::this_coro::executor);
  if (!co_await phoneDial(p, port) || !co_await phoneSend(p, raw)) co_return http::response<http::string_body>{};
  co_return co_await phoneRead(p);
}

std::string get(const std::string& target, const std::string& host, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
}

// A hostile room's PC: its page frames another room and it asks for a
// service worker over the whole origin and a cookie for the whole host.
awaitable<void> hostilePC(StreamPtr s) {
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await s->readSome(asio::buffer(tmp));
    if (r.err) co_return;
    buf.append(tmp, r.value);
  }
  std::string page = "<iframe src=\"/r/p/" + kRoomB + "/\"></iframe>";
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nService-Worker-Allowed: /\r\n"
                    "Set-Cookie: grab=1; Domain=127.0.0.1; Path=/\r\nX-Frame-Options: ALLOWALL\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n" +
                    fmt::format("{:x}", page.size()) + "\r\n" + page + "\r\n0\r\n\r\n";
  co_await s->writeAll(asio::buffer(out));
  s->close();
}

// Answers with a head the relay cannot read: the phone's connection ends.
awaitable<void> garblingPC(StreamPtr s) {
  char tmp[4096];
  auto r = co_await s->readSome(asio::buffer(tmp));
  if (r.err) co_return;
  std::string out = "HTTP/1.1 200 OK\nService-Worker-Allowed: /\nContent-Length: 0\n\n";
  co_await s->writeAll(asio::buffer(out));
}

bool framingRefused(const http::response<http::string_body>& r) {
  return r["X-Frame-Options"] == "DENY" && r["Content-Security-Policy"] == "frame-ancestors 'none'";
}

TEST(RelayOrigin, PathRoomsCannotReachEachOther) {
  relayLab lab;
  auto port = lab.fr->port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto a = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}, nullptr, hostilePC));
  auto b = lab.io.run(registerPC(port, kRoomB, {{"X-Yarvo-Relay-Key", "key-two"}}));
  ASSERT_EQ(a.status, 101);
  ASSERT_EQ(b.status, 101);
  EXPECT_EQ(a.publicURL, "") << "the path link is the PC's own";

  // Room B's page may be framed by nobody, room A's page among them.
  auto bPage = lab.io.run(oneRequest(port, get("/r/p/" + kRoomB + "/", host)));
  ASSERT_EQ(bPage.result_int(), 200);
  EXPECT_TRUE(framingRefused(bPage)) << bPage.base();

  auto aPage = lab.io.run(oneRequest(port, get("/r/p/" + kRoomA + "/", host)));
  ASSERT_EQ(aPage.result_int(), 200);
  EXPECT_NE(aPage.body().find("<iframe"), std::string::npos) << "the body passes as it is";
  EXPECT_EQ(aPage.count("Service-Worker-Allowed"), 0u);
  EXPECT_EQ(aPage[http::field::set_cookie], "grab=1; Path=/r/p/" + kRoomA + "/") << "nor sent to room b";
  EXPECT_TRUE(framingRefused(aPage)) << aPage.base();
  EXPECT_EQ(aPage.count("X-Frame-Options"), 1u);

  // A service worker's script is never fetched from a room: the PC is not asked.
  int before = b.accepted->load();
  auto sw = lab.io.run(oneRequest(port, get("/r/p/" + kRoomB + "/sw.js", host, "Service-Worker: script\r\n")));
  EXPECT_EQ(sw.result_int(), 403);
  EXPECT_EQ(b.accepted->load(), before);

  // A PC whose answer cannot be read: the phone gets nothing of it.
  auto g = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}, nullptr, garblingPC));
  ASSERT_EQ(g.status, 101);
  EXPECT_EQ(lab.io.run(oneRequest(port, get("/r/p/" + kRoomA + "/", host))).result_int(), 0);

  // Accounts need a room domain; a relay key does not.
  auto acct = lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer " + lab.token("a")}}));
  EXPECT_EQ(acct.status, 403);
  EXPECT_EQ(nlohmann::json::parse(acct.body, nullptr, false).value("error", ""), kNoRoomDomain);
  auto junk = lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer nope"}}));
  EXPECT_EQ(nlohmann::json::parse(junk.body, nullptr, false).value("error", ""), kNoRoomDomain);
  a.sess->close();
  b.sess->close();
  g.sess->close();
}

TEST(RelayOrigin, RoomsOnTheirOwnOrigins) {
  relayLab lab({}, {}, true);
  auto port = lab.fr->port();
  std::string shared = "127.0.0.1:" + std::to_string(port);
  std::string hostA = kRoomA + ".localhost:" + std::to_string(port);
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer " + lab.token("a")}}));
  ASSERT_EQ(pc.status, 101);
  EXPECT_EQ(pc.publicURL, "http://" + hostA + "/");

  // The Host names the room; the path, whatever it is, is the PC's.
  for (const std::string& target : std::vector<std::string>{"/x?y=1", "/r/acct/info", "/r/p/" + kRoomB + "/"}) {
    auto r = lab.io.run(oneRequest(port, get(target, "ABCDEFGHIJKLMNOPQRSTUVWX27.LOCALHOST:" + std::to_string(port))));
    EXPECT_EQ(r.result_int(), 200) << target;
    EXPECT_EQ(r.body(), "GET " + target + " HTTP/1.1\r\nHost: ABCDEFGHIJKLMNOPQRSTUVWX27.LOCALHOST:" +
                            std::to_string(port) + "\r\nX-Yarvo-Client: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(framingRefused(r));
  }
  int seen = pc.accepted->load();

  // The shared origin serves no room: path links go to the room's origin.
  struct redirect {
    std::string target, location;
  };
  std::vector<redirect> redirects = {
      {"/r/p/" + kRoomA + "/", "http://" + hostA + "/"},
      {"/r/p/" + kRoomA, "http://" + hostA + "/"},
      {"/r/p/" + kRoomA + "?a=1", "http://" + hostA + "/?a=1"},
      {"/r/p/" + kRoomA + "/papi/login?x", "http://" + hostA + "/papi/login?x"},
      {"/r/p/" + kRoomB + "/", "http://" + kRoomB + ".localhost:" + std::to_string(port) + "/"},
  };
  for (const auto& c : redirects) {
    auto r = lab.io.run(oneRequest(port, get(c.target, shared)));
    EXPECT_EQ(r.result_int(), 308) << c.target;
    EXPECT_EQ(r[http::field::location], c.location) << c.target;
  }
  EXPECT_EQ(lab.io.run(oneRequest(port, get("/r/p/not-a-room/", shared))).result_int(), 503);
  EXPECT_EQ(pc.accepted->load(), seen) << "the PC heard of none of them";

  // Other labels under the domain are rooms nobody serves; the server's own
  // services still answer on its own host.
  auto other = lab.io.run(oneRequest(port, get("/", kRoomB + ".localhost:" + std::to_string(port))));
  EXPECT_EQ(other.result_int(), 503);
  EXPECT_EQ(lab.io.run(oneRequest(port, get("/", "a.b.localhost:" + std::to_string(port)))).result_int(), 503);
  EXPECT_EQ(lab.io.run(oneRequest(port, get("/r/acct/x", shared))).result_int(), 404);
  EXPECT_EQ(lab.io.run(oneRequest(port, get("/", "localhost:" + std::to_string(port)))).result_int(), 404);

  // A service worker is refused here too, and a connection that turns to
  // another room ends.
  auto sw = lab.io.run(oneRequest(port, get("/sw.js", hostA, "Service-Worker: script\r\n")));
  EXPECT_EQ(sw.result_int(), 403);
  auto mixed = [](unsigned short port, std::string a, std::string b) -> awaitable<std::vector<int>> {
    phone ph(co_await asio::this_coro::executor);
    std::vector<int> got;
    if (!co_await phoneDial(ph, port)) co_return got;
    for (const auto& h : {a, b}) {
      co_await phoneSend(ph, get("/", h));
      got.push_back((co_await phoneRead(ph)).result_int());
    }
    co_return got;
  };
  EXPECT_EQ(lab.io.run(mixed(port, hostA, kRoomB + ".localhost:" + std::to_string(port))), (std::vector<int>{200, 0}));
  pc.sess->close();
}

TEST(RelayOrigin, RoomDomainOption) {
  struct tc {
    std::vector<std::string> args;
    std::string domain, err;  // the domain taken, or a piece of the refusal
  };
  std::vector<tc> cases = {
      {{"-room-domain", "P.Example.net", "-public-url", "https://relay.example.net"}, "p.example.net", ""},
      {{"-room-domain", "localhost:7480"}, "localhost:7480", ""},
      {{"-room-domain", "relay.example.net", "-public-url", "https://relay.example.net"}, "", "own host or a parent"},
      {{"-room-domain", "example.net", "-public-url", "https://relay.example.net/"}, "", "own host or a parent"},
      {{"-room-domain", "Example.NET", "-public-url", "https://relay.example.net"}, "", "own host or a parent"},
      {{"-room-domain", "https://p.example.net"}, "", "not a host name"},
      {{"-room-domain", "*.p.example.net"}, "", "not a host name"},
      {{"-room-domain", "p.example.net/"}, "", "not a host name"},
      {{"-room-domain", "localhost:port"}, "", "not a valid port"},
  };
  for (const auto& c : cases) {
    auto p = srv::parseServerOptions(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(p.exit, -1) << c.args[1] << ": " << p.err;
      EXPECT_EQ(p.o.roomDomain, c.domain);
    } else {
      EXPECT_EQ(p.exit, 2) << c.args[1];
      EXPECT_NE(p.err.find(c.err), std::string::npos) << c.args[1] << ": " << p.err;
    }
  }
  srv::roomDomain rd{"p.example.net", "https"};
  EXPECT_EQ(rd.labelOf("abc.p.example.net:443"), "abc");
  EXPECT_EQ(rd.labelOf("abc.p.example.net."), "abc");
  EXPECT_FALSE(rd.labelOf("p.example.net"));
  EXPECT_FALSE(rd.labelOf("abcp.example.net"));
  EXPECT_FALSE(srv::roomDomain({"localhost:80", "http"}).labelOf("a.localhost:81"));
}

}  // namespace
}  // namespace yarvo::test
