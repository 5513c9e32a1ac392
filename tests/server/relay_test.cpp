// The relay end to end on loopback: who may register a room, what a PC sees
// of a phone's requests, the page for a room nobody serves, and the limits.
#include "relay_fixture.h"
#include "room_cases.h"
#include "server/relay_rooms.h"

namespace yarvo::test {
namespace {

using hdrs = std::vector<std::pair<std::string, std::string>>;

std::string get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: relay.example\r\n" + more + "\r\n";
}

awaitable<http::response<http::string_body>> oneRequest(unsigned short port, std::string raw) {
  phone p(co_await asio::this_coro::executor);
  if (!co_await phoneDial(p, port) || !co_await phoneSend(p, raw)) co_return http::response<http::string_body>{};
  co_return co_await phoneRead(p);
}

// Accounts' rooms need origins of their own (see relay_origin_test.cpp).
TEST(Relay, Registration) {
  relayLab lab({}, {}, true);
  auto port = lab.fr->port();
  std::string tokA = lab.token("a"), tokB = lab.token("b");
  struct tc {
    std::string name, room;
    hdrs h;
    int want;
  };
  std::vector<tc> cases = {
      {"no credentials", kRoomA, {}, 403},
      {"an unknown key", kRoomA, {{"X-Yarvo-Relay-Key", "key-three"}}, 403},
      {"an unknown token", kRoomA, {{"Authorization", "Bearer nope"}}, 403},
      {"a room in upper case", "ABCDEFGHIJKLMNOPQRSTUVWX27", {{"X-Yarvo-Relay-Key", "key-one"}}, 400},
      {"a short room", "abc", {{"X-Yarvo-Relay-Key", "key-one"}}, 400},
      {"a room outside base32", "abcdefghijklmnopqrstuvwx18", {{"X-Yarvo-Relay-Key", "key-one"}}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(lab.io.run(registerPC(port, c.room, c.h)).status, c.want) << c.name;

  // The first registration holds the room for its owner.
  auto pc1 = lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer " + tokA}}));
  ASSERT_EQ(pc1.status, 101);
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer " + tokB}})).status, 403);
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}})).status, 403);
  // The owner's newer registration replaces the older.
  auto pc2 = lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer " + tokA}}));
  ASSERT_EQ(pc2.status, 101);
  lab.io.run(pc1.sess->done().wait());
  EXPECT_FALSE(pc2.sess->closed());
  // Offline, the room is still its owner's.
  pc2.sess->close();
  lab.io.run(pc2.sess->done().wait());
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer " + tokB}})).status, 403);

  // A relay key owns its rooms as an account does; another key is another owner.
  auto k1 = lab.io.run(registerPC(port, kRoomB, {{"X-Yarvo-Relay-Key", "key-one"}}));
  EXPECT_EQ(k1.status, 101);
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomB, {{"X-Yarvo-Relay-Key", "key-two"}})).status, 403);
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomB, {{"Authorization", "Bearer " + tokA}})).status, 403);
  k1.sess->close();
}

TEST(Relay, WhatThePCSees) {
  relayLab lab;
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  std::string p = "/r/p/" + kRoomA;

  struct exchange {
    std::string send, wantBody;
  };
  // One keep-alive connection: every head rewritten, bodies framed so the
  // next head is found, whatever the phone claims about itself.
  std::vector<exchange> seq = {
      {get(p + "/", "X-Yarvo-Client: 10.1.1.1\r\n"),
       "GET / HTTP/1.1\r\nHost: relay.example\r\nX-Yarvo-Client: 127.0.0.1\r\n\r\n"},
      {"POST " + p + "/papi/login HTTP/1.1\r\nHost: relay.example\r\nContent-Length: 9\r\n\r\n{\"p\":\"1\"}",
       "POST /papi/login HTTP/1.1\r\nHost: relay.example\r\nContent-Length: 9\r\nX-Yarvo-Client: 127.0.0.1\r\n\r\n"
       "{\"p\":\"1\"}"},
      {"POST " + p + "/x HTTP/1.1\r\nHost: relay.example\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /x HTTP/1.1\r\nHost: relay.example\r\nTransfer-Encoding: chunked\r\nX-Yarvo-Client: 127.0.0.1\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"},
      {get(p + "/../other"), "GET /../other HTTP/1.1\r\nHost: relay.example\r\nX-Yarvo-Client: 127.0.0.1\r\n\r\n"},
  };
  auto run = [](unsigned short port, std::vector<exchange> seq) -> awaitable<std::vector<std::string>> {
    phone ph(co_await asio::this_coro::executor);
    std::vector<std::string> got;
    if (!co_await phoneDial(ph, port)) co_return got;
    for (const auto& e : seq) {
      if (!co_await phoneSend(ph, e.send)) break;
      got.push_back((co_await phoneRead(ph)).body());
    }
    co_return got;
  };
  auto got = lab.io.run(run(port, seq));
  ASSERT_EQ(got.size(), seq.size());
  for (std::size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(got[i], seq[i].wantBody) << i;
  EXPECT_EQ(pc.accepted->load(), 1) << "one phone connection is one stream";

  // A connection the browser opened for another service of ours carries
  // the room's request on to the PC all the same.
  auto reuse = [](unsigned short port, std::string p) -> awaitable<std::vector<int>> {
    phone ph(co_await asio::this_coro::executor);
    std::vector<int> got;
    if (!co_await phoneDial(ph, port)) co_return got;
    for (const auto& t : {std::string("/r/acct/nothing"), p + "/"}) {
      co_await phoneSend(ph, get(t));
      got.push_back((co_await phoneRead(ph)).result_int());
    }
    co_return got;
  };
  EXPECT_EQ(lab.io.run(reuse(port, p)), (std::vector<int>{404, 200}));
  EXPECT_EQ(pc.accepted->load(), 2);

  // Answered by the relay itself, the PC never asked.
  auto redirect = lab.io.run(oneRequest(port, get(p)));
  EXPECT_EQ(redirect.result_int(), 308);
  EXPECT_EQ(redirect[http::field::location], p + "/");
  auto smuggle = lab.io.run(oneRequest(
      port, "POST " + p + "/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  EXPECT_EQ(smuggle.result_int(), 400);
  EXPECT_EQ(pc.accepted->load(), 2);
  pc.sess->close();
}

TEST(Relay, UpgradedBytesPassUnchanged) {
  srv::relayConfig c;
  c.t.idle = std::chrono::milliseconds(300);
  relayLab lab(c);
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  auto run = [](unsigned short port, std::string p) -> awaitable<std::string> {
    phone ph(co_await asio::this_coro::executor);
    if (!co_await phoneDial(ph, port)) co_return "no dial";
    co_await phoneSend(ph, get(p + "/pws?t=1", "Connection: Upgrade\r\nUpgrade: websocket\r\n"));
    http::response_parser<http::empty_body> head;
    ph.s.expires_after(std::chrono::seconds(10));
    auto [ec, n] = co_await http::async_read_header(ph.s, ph.buf, head, useAwait);
    if (ec || head.get().result_int() != 101) co_return "no upgrade";
    // Longer than the idle limit, which stops counting at the upgrade.
    co_await sleepFor(std::chrono::milliseconds(900));
    std::string raw = "GET /r/p/other HTTP/1.1\r\nX-Yarvo-Client: 6.6.6.6\r\n\r\n";
    co_await phoneSend(ph, raw);
    std::string back;
    while (back.size() < raw.size()) {
      if (ph.buf.size() == 0) {
        auto [rec, k] = co_await ph.s.async_read_some(ph.buf.prepare(4096), useAwait);
        if (rec) co_return "ended: " + back;
        ph.buf.commit(k);
      }
      back += beast::buffers_to_string(ph.buf.data());
      ph.buf.consume(ph.buf.size());
    }
    co_return back;
  };
  EXPECT_EQ(lab.io.run(run(port, "/r/p/" + kRoomA)), "GET /r/p/other HTTP/1.1\r\nX-Yarvo-Client: 6.6.6.6\r\n\r\n");

  // An upgrade the PC refuses leaves the connection HTTP: what the phone
  // sends after the refusal is never passed on unread.
  auto refused = [](unsigned short port, std::string p) -> awaitable<std::vector<int>> {
    phone ph(co_await asio::this_coro::executor);
    std::vector<int> got;
    if (!co_await phoneDial(ph, port)) co_return got;
    co_await phoneSend(ph, get(p + "/pws", "Connection: Upgrade\r\nUpgrade: not-websocket\r\n"));
    got.push_back((co_await phoneRead(ph)).result_int());
    co_await phoneSend(ph, "GET /spoof HTTP/1.1\r\nHost: h\r\nX-Yarvo-Client: 6.6.6.6\r\n\r\n");
    auto next = co_await phoneRead(ph);
    got.push_back(next.result_int());
    co_return got;
  };
  EXPECT_EQ(lab.io.run(refused(port, "/r/p/" + kRoomA)), (std::vector<int>{200, 0}));
  pc.sess->close();
}

TEST(Relay, UnreachableRoom) {
  relayLab lab;
  auto port = lab.fr->port();
  auto check = [&](const std::string& room, const std::string& why) {
    auto r = lab.io.run(oneRequest(port, get("/r/p/" + room + "/")));
    EXPECT_EQ(r.result_int(), 503) << why;
    EXPECT_NE(r.body().find("This PC is not reachable right now."), std::string::npos) << why;
    EXPECT_NE(r[http::field::content_type].find("text/html"), std::string::npos) << why;
  };
  check(kRoomA, "never registered");
  check("not-a-room", "no room name");
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  EXPECT_EQ(lab.io.run(oneRequest(port, get("/r/p/" + kRoomA + "/"))).result_int(), 200);
  pc.sess->close();
  lab.io.run(pc.sess->done().wait());
  eventually([&] { return lab.relay->rooms() == 0; });
  check(kRoomA, "its PC gone");
}

TEST(Relay, Limits) {
  srv::relayConfig c;
  c.limits.connsPerAddress = 2;
  c.limits.streamsPerRoom = 1;
  c.limits.keptStreams = 0;
  c.t.idle = std::chrono::milliseconds(2000);  // b waits that long for its last line
  relayLab lab(c);
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  auto run = [](unsigned short port, std::string p, srv::relayService* relay) -> awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    phone a(ex), b(ex), third(ex);
    std::vector<int> out;
    co_await phoneDial(a, port);
    co_await phoneSend(a, get(p + "/"));
    out.push_back((co_await phoneRead(a)).result_int());  // holds the room's one stream
    // b is counted from its first line on, its head unfinished.
    co_await phoneDial(b, port);
    std::string bReq = get(p + "/");
    co_await phoneSend(b, bReq.substr(0, bReq.size() - 2));
    co_await becomesTrue([&] { return relay->connections() >= 3; });
    co_await phoneDial(third, port);
    co_await phoneSend(third, get(p + "/"));
    out.push_back((co_await phoneRead(third)).result_int());  // over the address's limit
    co_await phoneSend(b, "\r\n");
    out.push_back((co_await phoneRead(b)).result_int());  // no stream left in the room
    // a, idle past its limit between requests, is let go.
    out.push_back((co_await phoneRead(a)).result_int());
    co_return out;
  };
  EXPECT_EQ(lab.io.run(run(port, "/r/p/" + kRoomA, lab.relay.get())), (std::vector<int>{200, 429, 503, 0}));
  pc.sess->close();
}

// Room names of the tests' own: 26 letters of a-z and 2-7.
std::string roomN(int i) {
  const char* b32 = "abcdefghijklmnopqrstuvwxyz234567";
  std::string r = "roomsroomsroomsroomsro";
  for (int k = 0; k < 4; ++k, i /= 32) r += b32[i % 32];
  return r;
}
const hdrs kKeyOne = {{"X-Yarvo-Relay-Key", "key-one"}}, kKeyTwo = {{"X-Yarvo-Relay-Key", "key-two"}};
const std::string kOwnerOne = "key:" + srv::sha256Hex("key-one");

TEST(RelayRooms, StoreRulesOnSQLite) {
  relayLab lab;
  roomStoreRules(lab.store->db());
  auto dir = tempDir("rooms-old");
  auto raw = srv::openSQLite(dir + "/db");
  ASSERT_FALSE(raw.err) << raw.err.message();
  roomMigration(*raw.value, [&] { return srv::openStore("sqlite:" + dir + "/db"); });
  raw.value->close();
  std::filesystem::remove_all(dir);
}

// Eight rooms of one owner online at once; the ninth is refused with the
// sentence the PC shows, until one of the eight goes.
TEST(RelayRooms, NinthRoomOnlineRefused) {
  relayLab lab;
  auto port = lab.fr->port();
  std::vector<fakePC> pcs;
  for (int i = 0; i < 8; ++i) {
    pcs.push_back(lab.io.run(registerPC(port, roomN(i), kKeyOne)));
    ASSERT_EQ(pcs.back().status, 101) << i;
  }
  auto hits = srv::limitHits::global().count("rooms-online");
  auto ninth = lab.io.run(registerPC(port, roomN(8), kKeyOne));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_NE(ninth.body.find(srv::kRoomsOnlineFull), std::string::npos) << ninth.body;
  EXPECT_EQ(srv::limitHits::global().count("rooms-online"), hits + 1);
  EXPECT_EQ(roomRow(lab.store->db(), roomN(8)), "") << "refused before any claim";
  // Another owner has its own eight; one of the eight again replaces itself.
  auto other = lab.io.run(registerPC(port, roomN(9), kKeyTwo));
  EXPECT_EQ(other.status, 101);
  auto again = lab.io.run(registerPC(port, roomN(0), kKeyOne));
  EXPECT_EQ(again.status, 101);
  lab.io.run(pcs[0].sess->done().wait());
  // One of them goes offline: now the ninth comes in.
  pcs[1].sess->close();
  EXPECT_TRUE(eventually([&] { return lab.relay->connections() == 8; }));
  auto late = lab.io.run(registerPC(port, roomN(8), kKeyOne));
  EXPECT_EQ(late.status, 101);
  for (auto* p : {&other, &again, &late}) p->sess->close();
  for (auto& p : pcs) p.sess->close();
}

// Fifty rooms claimed by one owner, the fifty-first refused; the fifty it
// holds still register.
TEST(RelayRooms, FiftyFirstClaimRefused) {
  srv::relayConfig c;
  c.rooms.onlineMax = 64;  // all of them stay online
  relayLab lab(c);
  auto port = lab.fr->port();
  std::vector<fakePC> pcs;
  for (int i = 0; i < 50; ++i) {
    pcs.push_back(lab.io.run(registerPC(port, roomN(i), kKeyOne)));
    ASSERT_EQ(pcs.back().status, 101) << i;
  }
  auto hits = srv::limitHits::global().count("rooms-claimed");
  auto more = lab.io.run(registerPC(port, roomN(50), kKeyOne));
  EXPECT_EQ(more.status, 429);
  EXPECT_NE(more.body.find(srv::kRoomsClaimedFull), std::string::npos) << more.body;
  EXPECT_EQ(srv::limitHits::global().count("rooms-claimed"), hits + 1);
  auto fresh = lab.io.run(registerPC(port, roomN(51), {{"X-Yarvo-Relay-Key", "key-one"}, {"X-Yarvo-Room", "fresh"}}));
  EXPECT_EQ(fresh.status, 429) << "a fresh room is a claim too";
  auto n = lab.store->db().query("SELECT COUNT(*) FROM relay_rooms WHERE owner = $1", {kOwnerOne});
  ASSERT_FALSE(n.err);
  EXPECT_EQ(n.value[0][0].value_or(""), "50");
  auto held = lab.io.run(registerPC(port, roomN(7), kKeyOne));
  EXPECT_EQ(held.status, 101);
  held.sess->close();
  for (auto& p : pcs) p.sess->close();
}

// A fresh room is let go when its link ends (not when a newer registration
// of it replaced that link); a kept one stays its owner's.
TEST(RelayRooms, FreshRoomGoesWithItsLink) {
  relayLab lab;
  auto port = lab.fr->port();
  hdrs fresh = {{"X-Yarvo-Relay-Key", "key-one"}, {"X-Yarvo-Room", "FRESH"}};
  auto pc1 = lab.io.run(registerPC(port, kRoomA, fresh));
  ASSERT_EQ(pc1.status, 101);
  EXPECT_EQ(roomRow(lab.store->db(), kRoomA), kOwnerOne + " 1 0");
  auto pc2 = lab.io.run(registerPC(port, kRoomA, fresh));
  ASSERT_EQ(pc2.status, 101);
  lab.io.run(pc1.sess->done().wait());
  // The replaced registration's serving ends (and frees its socket) by
  // itself, without the older PC closing anything.
  ASSERT_TRUE(eventually([&] { return lab.relay->connections() == 1; }));
  EXPECT_EQ(roomRow(lab.store->db(), kRoomA), kOwnerOne + " 1 0");
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomA, kKeyTwo)).status, 403);

  pc2.sess->close();
  ASSERT_TRUE(eventually([&] { return lab.relay->connections() == 0; }));
  EXPECT_EQ(roomRow(lab.store->db(), kRoomA), "");
  auto taker = lab.io.run(registerPC(port, kRoomA, kKeyTwo));
  EXPECT_EQ(taker.status, 101);
  taker.sess->close();

  auto kept = lab.io.run(registerPC(port, kRoomB, kKeyOne));
  ASSERT_EQ(kept.status, 101);
  kept.sess->close();
  ASSERT_TRUE(eventually([&] { return lab.relay->connections() == 0; }));
  EXPECT_EQ(roomRow(lab.store->db(), kRoomB), kOwnerOne + " 0 0");
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomB, kKeyTwo)).status, 403);
}

// A room nobody registered for the unused time becomes a tombstone: refused
// to others, its owner's again. A room online here all that time stays.
TEST(RelayRooms, UnusedRoomBecomesTombstone) {
  relayLab lab;
  auto port = lab.fr->port();
  auto gone = lab.io.run(registerPC(port, kRoomA, kKeyOne));
  ASSERT_EQ(gone.status, 101);
  gone.sess->close();
  ASSERT_TRUE(eventually([&] { return lab.relay->connections() == 0; }));
  auto online = lab.io.run(registerPC(port, kRoomB, kKeyOne));
  ASSERT_EQ(online.status, 101);
  // The 101 reaches the PC before the relay counts its room online.
  ASSERT_TRUE(eventually([&] { return lab.relay->rooms() == 1; }));

  auto later = srv::wallMillis() + srv::roomRules{}.unused.count() + 3'600'000;
  auto swept = lab.relay->sweepRooms(later);
  ASSERT_FALSE(swept.err) << swept.err.message();
  EXPECT_EQ(swept.value, 1);
  EXPECT_EQ(roomRow(lab.store->db(), kRoomA), kOwnerOne + " 0 1");
  EXPECT_EQ(roomRow(lab.store->db(), kRoomB), kOwnerOne + " 0 0");
  EXPECT_EQ(lab.io.run(registerPC(port, kRoomA, kKeyTwo)).status, 403);
  auto back = lab.io.run(registerPC(port, kRoomA, kKeyOne));
  EXPECT_EQ(back.status, 101);
  EXPECT_EQ(roomRow(lab.store->db(), kRoomA), kOwnerOne + " 0 0");
  back.sess->close();
  online.sess->close();
}

// With the server's own TLS both sides are TLS connections of the front's.
TEST(Relay, OverTLS) {
  auto dir = tempDir("relay-tls");
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                    "-days 1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    relayLab lab({}, {cert, key});
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);  // our own throw-away certificate
    auto pc = lab.io.run(registerPC(lab.fr->port(), kRoomA, {{"X-Yarvo-Relay-Key", "key-two"}}, &ctx));
    ASSERT_EQ(pc.status, 101);
    auto run = [](unsigned short port, asio::ssl::context& ctx) -> awaitable<std::vector<std::string>> {
      beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, ctx);
      auto& low = beast::get_lowest_layer(s);
      low.expires_after(std::chrono::seconds(10));
      std::vector<std::string> got;
      auto [cec] = co_await low.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), useAwait);
      auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, useAwait);
      if (cec || hec) co_return got;
      beast::flat_buffer buf;
      for (int i = 0; i < 2; ++i) {
        std::string req = get("/r/p/" + kRoomA + "/n" + std::to_string(i));
        co_await asio::async_write(s, asio::buffer(req), useAwait);
        http::response<http::string_body> res;
        auto [rec, n] = co_await http::async_read(s, buf, res, useAwait);
        if (rec) break;
        got.push_back(res.body());
      }
      co_return got;
    };
    auto got = lab.io.run(run(lab.fr->port(), ctx));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "GET /n1 HTTP/1.1\r\nHost: relay.example\r\nX-Yarvo-Client: 127.0.0.1\r\n\r\n");
    pc.sess->close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yarvo::test
