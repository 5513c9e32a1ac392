// The phone relay against clients that try to hold it: heads and bodies
// trickled in, chunk lines read two ways, and addresses that fill a room's
// streams. Timings are shortened; the checks are on the relay's counters
// and on what the PC received, never on how long anything took.
#include "relay_fixture.h"

namespace yarvo::test {
namespace {

using hdrs = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

std::uint64_t hits(const char* name) { return srv::limitHits::global().count(name); }

// Sends `head` then `trickle` one byte at a time until the relay ends the
// connection; how many bytes of the trickle got out before it did.
awaitable<std::size_t> trickle(unsigned short port, std::string head, std::string trickle,
                               std::string firstRequest = "") {
  phone p(co_await asio::this_coro::executor);
  if (!co_await phoneDial(p, port)) co_return 0;
  if (!firstRequest.empty()) {
    co_await phoneSend(p, firstRequest);
    if ((co_await phoneRead(p)).result_int() != 200) co_return 0;
  }
  co_await phoneSend(p, head);
  // Wait for the end on the reading side, so no write outruns it.
  bool ended = false;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [&p, &ended]() -> awaitable<void> {
    char b[512];
    p.s.expires_after(60s);
    for (;;) {
      auto [ec, n] = co_await p.s.async_read_some(asio::buffer(b), useAwait);
      if (ec) break;
    }
    ended = true;
  }, asio::detached);
  std::size_t sent = 0;
  while (!ended && sent < trickle.size()) {
    co_await sleepFor(20ms);
    if (ended) break;
    auto [ec, n] = co_await asio::async_write(p.s, asio::buffer(trickle.data() + sent, 1), useAwait);
    if (ec) break;
    ++sent;
  }
  co_await becomesTrue([&] { return ended; });
  co_return sent;
}

TEST(RelayAbuse, SlowHeadsAndBodies) {
  srv::relayConfig c;
  c.t.head = 300ms;
  c.t.bodyGap = 1s;
  c.t.rateUnit = 1s;
  c.limits.bodyFree = 16 * 1024;
  c.limits.bodyRate = 64 * 1024;  // a second here: the first 16 KiB buy 250 ms
  relayLab lab(c);
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  std::string p = "/r/p/" + kRoomA + "/";
  std::string rest(400, 'a');  // far more than the deadline lets through at one byte a time
  std::string restHead = "Host: relay.example\r\nX-Pad: " + rest + "\r\n\r\n";
  std::string oneK(1024, 'b');
  struct tc {
    std::string name, head, trickle, first;
    const char* rule;
  } cases[] = {
      // The request line comes whole (the front reads it); the head's time
      // runs from the connection's start all the same.
      {"first head", "GET " + p + " HTTP/1.1\r\n", restHead, "", "relay-head-time"},
      {"a later head", "GET " + p + " HTTP/1.1\r\n", restHead,
       "GET " + p + " HTTP/1.1\r\nHost: relay.example\r\n\r\n", "relay-head-time"},
      {"a body that stops", "POST " + p + " HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\nabc", "", "",
       "relay-body-gap"},
      {"a body trickled after 16 KiB",
       "POST " + p + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(16 * 1024, 'x'),
       std::string(200, 'y'), "", "relay-body-rate"},
      {"a chunked body trickled after 16 KiB",
       "POST " + p + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" +
           std::string(16 * 1024, 'x') + "\r\n100000\r\n",
       std::string(200, 'y'), "", "relay-body-rate"},
  };
  for (const auto& tc : cases) {
    auto before = hits(tc.rule);
    std::size_t sent = lab.io.run(trickle(port, tc.head, tc.trickle, tc.first));
    EXPECT_LT(sent, tc.trickle.size() == 0 ? 1 : tc.trickle.size()) << tc.name;
    EXPECT_EQ(hits(tc.rule) - before, 1u) << tc.name;
  }
  // A body that keeps up passes, past the 16 KiB and well past the gap in all.
  auto steady = [](unsigned short port, std::string p) -> awaitable<int> {
    phone ph(co_await asio::this_coro::executor);
    if (!co_await phoneDial(ph, port)) co_return -1;
    std::size_t n = 128 * 1024;  // several times the rate, in pieces well within the gap
    co_await phoneSend(ph, "POST " + p + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
    for (std::size_t at = 0; at < n; at += 16 * 1024) {
      co_await sleepFor(50ms);
      co_await phoneSend(ph, std::string(16 * 1024, 'z'));
    }
    co_return (co_await phoneRead(ph)).result_int();
  };
  EXPECT_EQ(lab.io.run(steady(port, p)), 200);
  pc.sess->close();
}

// A view-only /pws sends nothing for as long as the phone watches: the
// head and body rules end with the upgrade.
TEST(RelayAbuse, QuietUpgradedConnectionStays) {
  srv::relayConfig c;
  c.t.head = c.t.bodyGap = c.t.idle = 200ms;
  c.limits.bodyFree = 0;
  relayLab lab(c);
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  auto run = [](unsigned short port, std::string p) -> awaitable<std::string> {
    phone ph(co_await asio::this_coro::executor);
    if (!co_await phoneDial(ph, port)) co_return "no dial";
    co_await phoneSend(ph, "GET " + p + "/pws?t=1 HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    http::response_parser<http::empty_body> head;
    ph.s.expires_after(10s);
    auto [ec, n] = co_await http::async_read_header(ph.s, ph.buf, head, useAwait);
    if (ec || head.get().result_int() != 101) co_return "no upgrade";
    // Quiet for several times every limit; the connection is still there.
    co_await sleepFor(1s);
    co_await phoneSend(ph, "ping");
    std::string back;
    while (back.size() < 4) {
      if (ph.buf.size() == 0) {
        auto [rec, k] = co_await ph.s.async_read_some(ph.buf.prepare(64), useAwait);
        if (rec) co_return "ended";
        ph.buf.commit(k);
      }
      back += beast::buffers_to_string(ph.buf.data());
      ph.buf.consume(ph.buf.size());
    }
    co_return back;
  };
  auto before = hits("relay-head-time") + hits("relay-body-gap") + hits("relay-body-rate");
  EXPECT_EQ(lab.io.run(run(port, "/r/p/" + kRoomA)), "ping");
  EXPECT_EQ(hits("relay-head-time") + hits("relay-body-gap") + hits("relay-body-rate"), before);
  pc.sess->close();
}

// The wait for the next head counts from the last byte either way: an
// answer longer than it is not cut, a connection quiet for that long ends.
TEST(RelayAbuse, IdleCountsFromTheLastByte) {
  srv::relayConfig c;
  c.t.idle = 300ms;
  relayLab lab(c);
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  auto run = [](unsigned short port, std::string p) -> awaitable<std::vector<std::string>> {
    phone ph(co_await asio::this_coro::executor);
    std::vector<std::string> got;
    if (!co_await phoneDial(ph, port)) co_return got;
    co_await phoneSend(ph, "GET " + p + "/slow HTTP/1.1\r\nHost: h\r\n\r\n");  // a second in all
    got.push_back((co_await phoneRead(ph)).body());
    got.push_back(std::to_string((co_await phoneRead(ph)).result_int()));  // then quiet: the relay ends it
    co_return got;
  };
  EXPECT_EQ(lab.io.run(run(port, "/r/p/" + kRoomA)), (std::vector<std::string>{"ssssssssss", "0"}));
  pc.sess->close();
}

// Chunk-size lines follow the head rules, and what reaches the PC is one
// plain form: no extension, no trailer, so no second reading of them.
TEST(RelayAbuse, ChunkLines) {
  relayLab lab;
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  std::string head = "POST /r/p/" + kRoomA + "/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto send = [](unsigned short port, std::string raw) -> awaitable<http::response<http::string_body>> {
    phone p(co_await asio::this_coro::executor);
    if (!co_await phoneDial(p, port) || !co_await phoneSend(p, raw)) co_return http::response<http::string_body>{};
    co_return co_await phoneRead(p);
  };
  struct tc {
    std::string name, body, marker;  // marker: what the PC must never see
  } refused[] = {
      {"a bare LF in the size line", "3;x\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1"},
      {"a bare CR in the size line", "3;x\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1"},
      {"a NUL in an extension", std::string("3;a\0b\r\nabc\r\n0\r\n\r\n", 18), std::string("a\0b", 3)},
      {"17 hex digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", "00000000000000003"},
      {"no digits", ";x\r\nabc\r\n0\r\n\r\n", ";x"},
      {"a sign", "+3\r\nabc\r\n0\r\n\r\n", "+3"},
      {"blanks after the size", "3 \r\nabc\r\n0\r\n\r\n", "3 "},
      {"data not ended by CRLF", "3\r\nabcGET /smuggled HTTP/1.1\r\n\r\n0\r\n\r\n", "smuggled"},
      {"a bare LF in a trailer", "0\r\nX-T: 1\nGET /t HTTP/1.1\r\n\r\n", "GET /t"},
  };
  for (const auto& c : refused) {
    pc.seen->clear();
    EXPECT_EQ(lab.io.run(send(port, head + c.body)).result_int(), 0) << c.name;
    EXPECT_EQ(pc.seen->text().find(c.marker), std::string::npos) << c.name;
  }
  auto ok = lab.io.run(send(port, head + "3;ext=\"1\"\r\nabc\r\n00A ; n\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n"));
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_NE(ok.body().find("\r\n\r\n3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n"), std::string::npos) << ok.body();
  pc.sess->close();
}

// The attack: four addresses with 64 connections each, bodies that
// never end. They get a share of the room, not the room; a phone with its
// token still gets in, and a forged cookie from a full group buys nothing.
TEST(RelayAbuse, AddressesCannotFillARoom) {
  srv::relayConfig c;
  c.t.bodyGap = 60s;  // held for the whole test
  relayLab lab(c);
  auto port = lab.fr->port();
  auto pc = lab.io.run(registerPC(port, kRoomA, {{"X-Yarvo-Relay-Key", "key-one"}}));
  ASSERT_EQ(pc.status, 101);
  std::string p = "/r/p/" + kRoomA + "/";
  auto refusedBefore = hits("relay-group-streams") + hits("relay-block-streams");
  auto flood = [](unsigned short port, std::string p, std::vector<std::unique_ptr<phone>>& held) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int a = 2; a <= 5; ++a)
      for (int i = 0; i < 64; ++i) {
        auto ph = std::make_unique<phone>(ex);
        if (!co_await phoneDial(*ph, port, "127.0.0." + std::to_string(a))) co_return;
        co_await phoneSend(*ph, "POST " + p + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nx");
        held.push_back(std::move(ph));
      }
  };
  std::vector<std::unique_ptr<phone>> held;
  lab.io.run(flood(port, p, held));
  ASSERT_EQ(held.size(), 256u);
  // 16 per address, and their /16 (all of 127.0/16) at 64.
  auto refused = [&] { return hits("relay-group-streams") + hits("relay-block-streams") - refusedBefore; };
  ASSERT_TRUE(eventually([&] { return refused() == 192 && pc.accepted->load() == 64; }))
      << refused() << " refused, " << pc.accepted->load() << " streams";

  auto one = [](unsigned short port, std::string from, std::string raw) -> awaitable<int> {
    phone ph(co_await asio::this_coro::executor);
    if (!co_await phoneDial(ph, port, from) || !co_await phoneSend(ph, raw)) co_return -1;
    co_return (co_await phoneRead(ph)).result_int();
  };
  struct tc {
    std::string name, from, more;
    int want;
  } cases[] = {
      {"the phone with its token", "127.0.0.9", "", 200},
      {"the phone with its device cookie", "127.0.0.9", "Cookie: a=1; yarvo_phone=abc\r\n", 200},
      {"another page of the same block", "127.0.0.9", "Cookie: yarvo_phonex=1\r\n", 429},
      {"a flooding address with a forged cookie", "127.0.0.2", "Cookie: yarvo_phone=forged\r\n", 429},
  };
  for (const auto& tc : cases) {
    std::string target = tc.name == "the phone with its token" ? p + "pws?t=0123456789abcdef0123456789abcdef" : p;
    EXPECT_EQ(lab.io.run(one(port, tc.from, "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + tc.more + "\r\n")), tc.want)
        << tc.name;
  }
  held.clear();
  pc.sess->close();
}

struct deadlineIs {
  Clock::time_point when;
  std::string rule;
  bool operator==(const deadlineIs&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const deadlineIs& d) {
    return o << d.when.time_since_epoch().count() << " " << d.rule;
  }
};

TEST(RelayAbuse, BodyClock) {
  using tp = Clock::time_point;
  const tp t0(std::chrono::hours(1));
  srv::bodyClock c{10s, 60s, 16 * 1024, 64 * 1024};
  c.begin(t0);
  auto at = [&](Clock::duration d) {
    auto [when, rule] = c.deadline(t0 + d);
    return deadlineIs{when, rule};
  };
  EXPECT_EQ(at(1s), (deadlineIs{t0 + 11s, "relay-body-gap"})) << "before 16 KiB only the gap";
  c.count(16 * 1024, t0 + 2s);  // the rate counts from here, 16 KiB (15 s) of slack
  EXPECT_EQ(at(3s).when, t0 + 13s);
  EXPECT_EQ(at(9s), (deadlineIs{t0 + 17s, "relay-body-rate"}));
  c.count(32 * 1024, t0 + 9s);  // 30 s more
  c.pausedFor(5s);              // the PC's window was full
  EXPECT_EQ(at(40s).when, t0 + 50s) << "the gap first again";
  EXPECT_EQ(at(45s), (deadlineIs{t0 + 52s, "relay-body-rate"}));

  // No free bytes: the rate from the body's start, with a gap's worth of slack.
  srv::bodyClock z{10s, 60s, 0, 6000};
  z.begin(t0);
  EXPECT_EQ(z.deadline(t0).first, t0 + 10s);
  z.count(600, t0 + 1s);
  auto [when, rule] = z.deadline(t0 + 9s);
  EXPECT_EQ(when, t0 + 16s);
  EXPECT_STREQ(rule, "relay-body-rate");
}

TEST(RelayAbuse, CredentialsTheRelayLooksFor) {
  struct {
    std::string target, cookies;
    bool want;
  } cases[] = {
      {"/pws?t=abc", "", true},
      {"/pws?x=1&t=abc", "", true},
      {"/pws?t=", "", false},
      {"/pws?at=abc", "", false},
      {"/", "yarvo_phone=1", true},
      {"/", "a=b;  yarvo_phone=1", true},
      {"/", "yarvo_phone=", false},
      {"/", "xyarvo_phone=1", false},
      {"/t=abc", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(srv::carriesPhoneCredential(c.target, c.cookies), c.want) << c.target << " " << c.cookies;
}

}  // namespace
}  // namespace yarvo::test
