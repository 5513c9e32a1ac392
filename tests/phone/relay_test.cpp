// The relay link against a small relay of the test's own: a WebSocket
// listener on loopback that records each registration and speaks yamux in
// the client role over it, as the relay service does.
#include <cstdlib>

#include "account/account.h"
#include "app/secret.h"
#include "phone/relay_link.h"
#include "rig.h"
#include "yamux/ws_stream.h"
#include "yamux/yamux.h"

namespace yarvo::test {
namespace {

using namespace std::chrono_literals;

struct registration {
  std::string target, key, auth, kind;
  Clock::time_point at;
  std::shared_ptr<yamux::session> sess;
};

// Accepts registrations; each is held until the session ends, or dropped
// after `dropAfter` when that is set.
struct miniRelay {
  explicit miniRelay(Executor ex) : acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    spawnDetached(ex, loop(this));
  }
  ~miniRelay() {
    error_code ec;
    acc.close(ec);
    std::lock_guard lk(mu);
    for (auto& r : regs)
      if (r.sess) r.sess->close();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/r/"; }
  std::vector<registration> seen() {
    std::lock_guard lk(mu);
    return regs;
  }
  std::shared_ptr<yamux::session> last() {
    std::lock_guard lk(mu);
    return regs.empty() ? nullptr : regs.back().sess;
  }

  static awaitable<void> loop(miniRelay* r) {
    for (;;) {
      auto [ec, sock] = co_await r->acc.async_accept(useAwait);
      if (ec) co_return;
      auto ws = std::make_shared<wsOwnPlain>(beast::tcp_stream(std::move(sock)));
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(ws->next_layer(), buf, req, useAwait);
      if (rec) continue;
      std::string refuse, busy, room = std::string(req.target()).substr(std::min<std::size_t>(req.target().size(), 8));
      bool gives = false;
      {
        std::lock_guard lk(r->mu);
        refuse = r->refuse;
        busy = r->busy;
        gives = r->givesURL;
      }
      if (!refuse.empty() || !busy.empty()) {
        // As the relay service refuses: JSON with the sentence for the user.
        http::response<http::string_body> no{refuse.empty() ? http::status::too_many_requests : http::status::forbidden, 11};
        no.set(http::field::content_type, "application/json");
        no.body() = nlohmann::json{{"error", refuse.empty() ? busy : refuse}}.dump();
        no.prepare_payload();
        co_await http::async_write(ws->next_layer(), no, useAwait);
        continue;
      }
      if (gives)
        ws->set_option(websocket::stream_base::decorator([room](websocket::response_type& res) {
          res.set("X-Yarvo-Public-URL", "http://" + room + ".localhost:9");
        }));
      auto [aec] = co_await ws->async_accept(req, useAwait);
      if (aec) continue;
      auto s = yamux::session::start(wsByteStream(ws, "127.0.0.1:1", 0), {.client = true});
      {
        std::lock_guard lk(r->mu);
        r->regs.push_back({std::string(req.target()), std::string(req["X-Yarvo-Relay-Key"]),
                           std::string(req[http::field::authorization]), std::string(req["X-Yarvo-Room"]),
                           Clock::now(), s});
      }
      if (r->dropAfter.count() > 0)
        spawnDetached(co_await asio::this_coro::executor,
                      [](std::shared_ptr<yamux::session> s, std::chrono::milliseconds d) -> awaitable<void> {
                        co_await sleepFor(d);
                        s->close();
                      }(s, r->dropAfter));
    }
  }

  tcp::acceptor acc;
  std::chrono::milliseconds dropAfter{0};
  std::string refuse;     // a 403 with this sentence, as yarvo-server gives it
  std::string busy;       // a 429 with this sentence, as for the server's limits
  bool givesURL = false;  // the 101 carries the room's link, as under a room domain
  std::mutex mu;
  std::vector<registration> regs;
};

// One HTTP/1.1 exchange through a relayed stream, the way the relay passes
// a phone's request on; the raw answer up to the end of the stream.
awaitable<std::string> exchange(std::shared_ptr<yamux::session> s, std::string req) {
  auto st = co_await s->open();
  if (!st.ok()) co_return "open: " + st.err.message();
  co_await st.value->writeAll(asio::buffer(req));
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = co_await st.value->readSome(asio::buffer(buf));
    if (!r.ok()) break;
    out.append(buf, r.value);
  }
  co_return out;
}

std::string loginReq(const std::string& client, const std::string& pin) {
  std::string body = "{\"pin\":\"" + pin + "\"}";
  std::string h = "POST /papi/login HTTP/1.1\r\nHost: relay.example\r\nConnection: close\r\n";
  if (!client.empty()) h += "X-Yarvo-Client: " + client + "\r\n";
  return h + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Relay : public PhoneRig {
 protected:
  void SetUp() override {
    PhoneRig::SetUp();
    relay = std::make_unique<miniRelay>(io.ex());
    setenv("YARVO_RELAY", relay->url().c_str(), 1);
    setenv("YARVO_RELAY_KEY", "k1", 1);
    auto t = quickPhone();
    t.relay.firstWait = 100ms;
    t.relay.longestWait = 800ms;
    t.relay.longSession = 1500ms;
    makePhone(t);
  }
  void TearDown() override {
    if (pm) (void)pm->Set(false);
    relay.reset();
    unsetenv("YARVO_RELAY");
    unsetenv("YARVO_RELAY_KEY");
    PhoneRig::TearDown();
  }
  // Waits until "net" has this status.
  bool waitNet(const std::string& status, std::chrono::milliseconds limit = 5s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (pm->state()["net"]["status"] == status) return true;
    return false;
  }
  std::unique_ptr<miniRelay> relay;
};

TEST(RelayParts, URLsRoomsAndClientAddress) {
  setenv("YARVO_RELAY", "ws://127.0.0.1:9/r/", 1);
  EXPECT_EQ(relayURL(), "ws://127.0.0.1:9/r");
  EXPECT_EQ(relayPublicURL(relayURL(), "abc"), "http://127.0.0.1:9/r/p/abc/");
  unsetenv("YARVO_RELAY");
  EXPECT_EQ(relayURL(), "wss://relay.yarvo.net/r");
  EXPECT_EQ(relayPublicURL(relayURL(), "abc"), "https://relay.yarvo.net/r/p/abc/");
  auto room = newRoomName();
  EXPECT_EQ(room.size(), 26u);
  EXPECT_EQ(room.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_NE(room, newRoomName());
  struct {
    const char* header;
    const char* remote;
  } cases[] = {{"203.0.113.7", "203.0.113.7:0"}, {"  2001:db8::5 \t", "[2001:db8::5]:0"}, {"", "relay:0"},
               {"phone", "relay:0"},         {"1.2.3.4:80", "relay:0"},         {"fe80::1%eth0", "relay:0"}};
  for (auto& c : cases) EXPECT_EQ(relayRemote(c.header), c.remote) << c.header;
}

// The whole road with the relay of the test: registration with the key,
// "online" with the public link, requests served through relayed streams,
// and switching off closes the session at once.
TEST_F(Relay, ServesPhonesThroughTheRelay) {
  ASSERT_FALSE(pm->Set(true));
  ASSERT_TRUE(waitNet("online"));
  auto regs = relay->seen();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].target.rfind("/r/host/", 0), 0u);
  EXPECT_EQ(regs[0].key, "k1");
  EXPECT_EQ(regs[0].auth, "");
  std::string room = regs[0].target.substr(8);
  auto net = pm->state()["net"];
  EXPECT_EQ(net["url"], "http://127.0.0.1:" + std::to_string(relay->acc.local_endpoint().port()) + "/r/p/" + room + "/");
  EXPECT_FALSE(net["qr"].get<std::string>().empty());

  auto page = io.run(exchange(relay->last(), "GET / HTTP/1.1\r\nHost: relay.example\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);

  // Wrong PINs count under the group of the address the relay reports: an
  // IPv6 /64 is one phone's, so its other addresses share the lock-out;
  // another /64 and IPv4 addresses of the overlay's range are each their own.
  std::string pin = pm->pinForTest();
  std::string wrong = pin == "000000" ? "111111" : "000000";
  auto says = [&](const std::string& from, const std::string& p) {
    return io.run(exchange(relay->last(), loginReq(from, p)));
  };
  for (int i = 0; i < 5; ++i) says(" 2001:db8:1:2::5 ", wrong);
  for (int i = 0; i < 5; ++i) says("100.64.0.1", wrong);
  struct {
    const char* from;
    bool locked;
  } cases[] = {{"2001:db8:1:2::5", true}, {"2001:db8:1:2:ffff::6", true}, {"2001:db8:1:3::5", false},
               {"100.64.0.1", true},      {"100.64.0.2", false}};
  for (auto& c : cases) {
    auto a = says(c.from, pin);
    EXPECT_EQ(a.find("Too many wrong PINs") != std::string::npos, c.locked) << c.from << ": " << a;
    EXPECT_EQ(a.find("\"ok\":true") != std::string::npos, !c.locked) << c.from << ": " << a;
  }
  // A relay link over plain http sets the device cookie without Secure.
  auto ok = says("2001:db8:1:4::1", pin);
  EXPECT_NE(ok.find("Set-Cookie: yarvo_phone="), std::string::npos) << ok;
  EXPECT_EQ(ok.find("Secure"), std::string::npos) << ok;

  auto sess = relay->last();
  (void)pm->Set(false);
  EXPECT_TRUE(io.run([](std::shared_ptr<yamux::session> s) -> awaitable<bool> {
    co_return co_await sleepOr(2s, s->done());
  }(sess)));
}

// Signed out and without a key nothing is dialled: the link cycles
// between "connecting" and "offline" with the sign-in text.
TEST_F(Relay, SignedOutWithoutKeySendsNothing) {
  unsetenv("YARVO_RELAY_KEY");
  ASSERT_FALSE(pm->Set(true));
  ASSERT_TRUE(waitNet("offline"));
  EXPECT_EQ(pm->state()["net"]["err"], "Sign in to your Yarvo account to use the link from anywhere");
  // Several rounds of the waits later: still nothing dialled.
  std::this_thread::sleep_for(2s);
  auto net = pm->state()["net"];
  EXPECT_TRUE(net["status"] == "offline" || net["status"] == "connecting") << net;
  EXPECT_TRUE(relay->seen().empty());
}

// A relay with a room domain gives the link, which the PC shows (and puts
// in its QR code); a relay without one refuses accounts with a sentence of
// its own, which the home page shows rather than a call to sign in again.
TEST_F(Relay, TheLinkAndTheRefusalFromTheRelay) {
  {
    std::lock_guard lk(relay->mu);
    relay->givesURL = true;
  }
  ASSERT_FALSE(pm->Set(true));
  ASSERT_TRUE(waitNet("online"));
  std::string room = relay->seen().at(0).target.substr(8);
  EXPECT_EQ(pm->state()["net"]["url"], "http://" + room + ".localhost:9/");
  (void)pm->Set(false);

  {
    std::lock_guard lk(relay->mu);
    relay->refuse = "This Yarvo server has no room domain, so it cannot relay phones for accounts.";
  }
  ASSERT_FALSE(pm->Set(true));
  std::string err;
  for (auto until = Clock::now() + 5s; Clock::now() < until && err.empty(); std::this_thread::sleep_for(10ms))
    err = pm->state()["net"]["err"].get<std::string>();
  EXPECT_EQ(err, "This Yarvo server has no room domain, so it cannot relay phones for accounts");
  EXPECT_FALSE(pm->state()["net"].contains("url"));
  {
    std::lock_guard lk(relay->mu);
    relay->refuse = "This relay key or sign-in is not valid here.";
  }
  for (auto until = Clock::now() + 5s; Clock::now() < until && err.find("Sign in again") == std::string::npos;
       std::this_thread::sleep_for(10ms))
    err = pm->state()["net"]["err"].get<std::string>();
  EXPECT_EQ(err, "Sign in again - the Yarvo server refused this app");
}

// A relay that drops every session soon: the attempts are spaced by the
// doubling waits up to the longest; one that keeps it past the long-session
// mark gets the next attempt after the first wait.
TEST_F(Relay, RetryWaits) {
  relay->dropAfter = 100ms;
  ASSERT_FALSE(pm->Set(true));
  for (auto until = Clock::now() + 10s; relay->seen().size() < 6 && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  auto regs = relay->seen();
  ASSERT_GE(regs.size(), 6u);
  // session 100 ms + waits 100, 200, 400, 800, 800 ms
  const int waits[] = {100, 200, 400, 800, 800};
  for (int i = 0; i < 5; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(regs[i + 1].at - regs[i].at).count();
    EXPECT_GE(gap, 100 + waits[i]) << i;
    EXPECT_LT(gap, 100 + waits[i] + 400) << i;
  }
  relay->dropAfter = 1800ms;
  auto n = relay->seen().size();
  for (auto until = Clock::now() + 10s; relay->seen().size() < n + 3 && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  regs = relay->seen();
  ASSERT_GE(regs.size(), n + 3);
  // The first long session may follow a short one (an 800 ms wait); after
  // a long one the wait is back at 100 ms.
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(regs[n + 2].at - regs[n + 1].at).count();
  EXPECT_GE(gap, 1800 + 100);
  EXPECT_LT(gap, 1800 + 100 + 500);
}

// Without a phone password a new PIN gives a new room; with one the room
// stays, also across a new PIN and a relink.
TEST_F(Relay, NewPINAndTheRoom) {
  ASSERT_FALSE(pm->Set(true));
  ASSERT_TRUE(waitNet("online"));
  auto url = pm->state()["net"]["url"];
  pm->NewPIN();
  ASSERT_TRUE(waitNet("online"));
  EXPECT_NE(pm->state()["net"]["url"], url);
  EXPECT_EQ(relay->seen().size(), 2u);
  // Rooms drawn for the moment tell the relay it may let them go.
  for (const auto& r : relay->seen()) EXPECT_EQ(r.kind, "fresh");

  ASSERT_FALSE(app->SetPhonePass("a long phone password"));
  pm->Relink();
  ASSERT_TRUE(waitNet("online"));
  url = pm->state()["net"]["url"];
  EXPECT_EQ(url, relayPublicURL(relayURL(), app->PhoneRoom()));
  pm->NewPIN();
  ASSERT_TRUE(waitNet("online"));
  EXPECT_EQ(pm->state()["net"]["url"], url);
  // The phone password's room is kept.
  EXPECT_EQ(relay->seen().back().kind, "");
}

// A relay that refuses for one of its limits says why; the link shows that
// sentence and tries again later.
TEST_F(Relay, RefusalShowsTheServersSentence) {
  const std::string why = "Too many PCs with this account or relay key are in phone mode on this Yarvo server at once.";
  {
    std::lock_guard lk(relay->mu);
    relay->busy = why;
  }
  ASSERT_FALSE(pm->Set(true));
  // The home page puts it in brackets, without its full stop.
  const std::string shown = why.substr(0, why.size() - 1);
  for (auto until = Clock::now() + 5s; pm->state()["net"]["err"] != shown && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pm->state()["net"]["err"], shown);
  EXPECT_EQ(pm->state()["net"]["status"], "offline");
}

// A quiet screen on a relayed "/pws" still gets a WebSocket ping now and
// then, between whole frames, so the relay never takes it for idle.
TEST_F(Relay, QuietRelayedScreenGetsPings) {
  auto t = quickPhone();
  t.relay.wsPing = 300ms;
  makePhone(t);
  ASSERT_FALSE(pm->Set(true));
  ASSERT_TRUE(waitNet("online"));
  auto tok = io.run(exchange(relay->last(), loginReq("203.0.113.9", pm->pinForTest())));
  auto at = tok.find("\"t\":\"");
  ASSERT_NE(at, std::string::npos) << tok;
  std::string token = tok.substr(at + 5, tok.find('"', at + 5) - at - 5);
  int pings = io.run([](std::shared_ptr<yamux::session> s, std::string token) -> awaitable<int> {
    auto st = co_await s->open();
    if (!st.ok()) co_return -1;
    std::string up = "GET /pws?t=" + token +
                     " HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await st.value->writeAll(asio::buffer(up));
    // Frames from the PC, unmasked; the pings counted once the first
    // update has gone by and the screen is quiet.
    std::string in;
    char buf[65536];
    auto until = Clock::now() + 3s;
    int pings = 0;
    bool head = false;
    std::size_t pos = 0;
    while (Clock::now() < until) {
      st.value->setReadDeadline(until);
      auto r = co_await st.value->readSome(asio::buffer(buf));
      if (!r.ok()) break;
      in.append(buf, r.value);
      if (!head) {
        auto e = in.find("\r\n\r\n");
        if (e == std::string::npos) continue;
        if (in.rfind("HTTP/1.1 101", 0) != 0) co_return -2;
        head = true;
        pos = e + 4;
      }
      for (;;) {
        if (in.size() < pos + 2) break;
        auto b1 = static_cast<std::uint8_t>(in[pos + 1]) & 0x7f;
        std::size_t hl = 2 + (b1 == 126 ? 2 : b1 == 127 ? 8 : 0);
        if (in.size() < pos + hl) break;
        std::uint64_t len = b1;
        if (b1 == 126) len = std::uint64_t(std::uint8_t(in[pos + 2])) << 8 | std::uint8_t(in[pos + 3]);
        if (b1 == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = len << 8 | std::uint8_t(in[pos + 2 + i]);
        }
        if (in.size() < pos + hl + len) break;
        if ((static_cast<std::uint8_t>(in[pos]) & 0x0f) == 0x9) ++pings;
        pos += hl + len;
      }
    }
    co_return pings;
  }(relay->last(), token));
  EXPECT_GE(pings, 3);
}

}  // namespace
}  // namespace yarvo::test
