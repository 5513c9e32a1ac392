// The front's TLS mode: a listener with a certificate speaks HTTPS, and
// files it cannot load are an error at start, not at the first client.
#include <atomic>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "helpers.h"
#include "server/front.h"
#include "server/health.h"
#include "server/limits.h"

namespace yarvo::test {
namespace {

namespace ssl = asio::ssl;

awaitable<srv::httpReply> hello(const srv::httpRequest& req) {
  co_return srv::jsonAnswer(srv::http::status::ok, R"({"ok":true})", req);
}

awaitable<int> tlsGet(unsigned short port) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // our own throw-away certificate
  srv::beast::ssl_stream<srv::beast::tcp_stream> s(co_await asio::this_coro::executor, ctx);
  auto& low = srv::beast::get_lowest_layer(s);
  low.expires_after(std::chrono::seconds(10));
  auto [cec] = co_await low.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), useAwait);
  if (cec) co_return -1;
  auto [hec] = co_await s.async_handshake(ssl::stream_base::client, useAwait);
  if (hec) co_return -2;
  srv::httpRequest req{srv::http::verb::get, "/", 11};
  req.set(srv::http::field::host, "127.0.0.1");
  co_await srv::http::async_write(s, req, useAwait);
  srv::beast::flat_buffer buf;
  srv::http::response<srv::http::string_body> res;
  auto [rec, n] = co_await srv::http::async_read(s, buf, res, useAwait);
  (void)n;
  co_return rec ? -3 : static_cast<int>(res.result_int());
}

TEST(Front, TLS) {
  auto dir = tempDir("tls");
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                    "-days 1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ioPool pool(1);
  auto fr = srv::front::listen(pool, "127.0.0.1:0", {cert, key});
  ASSERT_FALSE(fr.err) << fr.err.message();
  fr.value->serve([](const srv::httpRequest& r, std::string) { return hello(r); });
  IoFixture io;
  EXPECT_EQ(io.run(tlsGet(fr.value->port())), 200);
  // Plain HTTP on a TLS port gets no answer.
  auto plain = io.run(httpFetch("GET", "http://" + fr.value->address() + "/", {}, "", std::chrono::seconds(5)));
  EXPECT_TRUE(plain.err || plain.value.status != 200);

  EXPECT_TRUE(srv::front::listen(pool, "127.0.0.1:0", {dir + "/missing.pem", key}).err);
  EXPECT_TRUE(srv::front::listen(pool, "127.0.0.1:0", {cert, cert}).err) << "a certificate is no key";
  fr.value->stop();
  pool.stop();
  pool.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yarvo::test

namespace yarvo::test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

struct rawClient {
  srv::beast::tcp_stream s;
  explicit rawClient(Executor ex) : s(ex) {}
};

awaitable<bool> rawDial(rawClient& c, unsigned short port, std::string first) {
  c.s.expires_after(10s);
  auto [ec] = co_await c.s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), useAwait);
  if (ec) co_return false;
  auto [wec, n] = co_await asio::async_write(c.s, asio::buffer(first), useAwait);
  co_return !wec;
}

// True when the front has closed the connection (it never answers a half head).
awaitable<bool> closedByServer(rawClient& c) {
  char b[256];
  c.s.expires_after(10s);
  auto [ec, n] = co_await c.s.async_read_some(asio::buffer(b), useAwait);
  co_return ec == asio::error::eof || ec == asio::error::connection_reset;
}

awaitable<int> finish(rawClient& c, std::string rest) {
  c.s.expires_after(10s);
  co_await asio::async_write(c.s, asio::buffer(rest), useAwait);
  srv::beast::flat_buffer buf;
  srv::http::response<srv::http::string_body> res;
  auto [ec, n] = co_await srv::http::async_read(c.s, buf, res, useAwait);
  co_return ec ? -1 : static_cast<int>(res.result_int());
}

// At the bound the connection that has waited longest for its head goes
// first; a request being served is never closed, and when nothing can go
// the new connection is refused.
TEST(Front, ConnectionBound) {
  IoFixture io;  // first: the handler's signals live on it and go with the front
  ioPool pool(2);
  auto fr = srv::front::listen(pool, "127.0.0.1:0", {}, {}, srv::frontBounds{.maxConns = 3});
  ASSERT_FALSE(fr.err) << fr.err.message();
  auto release = std::make_shared<Signal>(io.ex()), release2 = std::make_shared<Signal>(io.ex());
  // Requests being answered: a connection counts as busy only once its head
  // has been read, which is later than its being counted as open.
  auto answering = std::make_shared<std::atomic<std::size_t>>(0);
  fr.value->serve([release, release2, answering](const srv::httpRequest& r, std::string) -> awaitable<srv::httpReply> {
    ++*answering;
    if (r.target() == "/wait") co_await release->wait();
    if (r.target() == "/wait2") co_await release2->wait();
    co_return srv::jsonAnswer(srv::http::status::ok, R"({"ok":true})", r);
  });
  auto port = fr.value->port();
  auto& f = *fr.value;
  auto closed0 = srv::limitHits::global().count("front-conns-closed");
  auto refused0 = srv::limitHits::global().count("front-conns-refused");
  auto run = [&]() -> awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    rawClient busy(ex), a(ex), b(ex), d(ex), e(ex);
    std::vector<int> out;
    // busy is the oldest, but its request is being answered.
    co_await rawDial(busy, port, "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    co_await becomesTrue([&] { return f.connections() == 1 && *answering == 1; });
    co_await rawDial(a, port, "GET / HTTP/1.1\r\nHo");
    co_await becomesTrue([&] { return f.connections() == 2; });
    co_await rawDial(b, port, "GET / HTTP/1.1\r\nHo");
    co_await becomesTrue([&] { return f.connections() == 3; });
    co_await rawDial(d, port, "GET / HTTP/1.1\r\nHo");
    out.push_back(co_await closedByServer(a));           // the oldest unfinished head
    out.push_back(co_await finish(b, "st: h\r\n\r\n"));  // the others carry on
    out.push_back(co_await finish(d, "st: h\r\n\r\n"));
    // b and d wait for their next heads now; busy is still being served.
    co_await becomesTrue([&] { return f.connections() == 3; });
    release->fire();
    out.push_back(co_await finish(busy, ""));
    co_return out;
  };
  EXPECT_EQ(io.run(run()), (std::vector<int>{1, 200, 200, 200}));
  EXPECT_EQ(srv::limitHits::global().count("front-conns-closed") - closed0, 1u);

  // All three busy: a fourth is refused.
  ASSERT_TRUE(eventually([&] { return f.connections() == 0; }));
  const std::size_t answered0 = *answering;
  auto full = [&]() -> awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<rawClient>> busy;
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) {
      busy.push_back(std::make_unique<rawClient>(ex));
      co_await rawDial(*busy.back(), port, "GET /wait2 HTTP/1.1\r\nHost: h\r\n\r\n");
      co_await becomesTrue([&] { return f.connections() == busy.size() && *answering == answered0 + busy.size(); });
    }
    rawClient late(ex);
    co_await rawDial(late, port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    out.push_back(co_await closedByServer(late));
    release2->fire();
    for (auto& b : busy) out.push_back(co_await finish(*b, ""));
    co_return out;
  };
  EXPECT_EQ(io.run(full()), (std::vector<int>{1, 200, 200, 200}));
  EXPECT_EQ(srv::limitHits::global().count("front-conns-refused") - refused0, 1u);
  fr.value->stop();
  pool.stop();
  pool.wait();
}

// The front's own head: one deadline, however slowly it trickles in.
TEST(Front, HeadDeadline) {
  IoFixture io;
  ioPool pool(1);
  srv::frontTiming t;
  t.header = 300ms;
  auto fr = srv::front::listen(pool, "127.0.0.1:0", {}, t);
  ASSERT_FALSE(fr.err) << fr.err.message();
  fr.value->serve([](const srv::httpRequest& r, std::string) { return hello(r); });
  auto before = srv::limitHits::global().count("front-head-time");
  auto run = [](unsigned short port) -> awaitable<std::size_t> {
    rawClient c(co_await asio::this_coro::executor);
    // The request line and the rest each within the limit, not both: the
    // deadline is the head's, not each part's.
    std::string head = "GET /aaaaaa HTTP/1.1\r\nHost: h\r\nX-Pad: aaaaaaaa\r\n\r\n";
    if (!co_await rawDial(c, port, "G")) co_return 0;
    std::size_t sent = 1;
    for (; sent < head.size(); ++sent) {
      co_await sleepFor(10ms);
      auto [ec, n] = co_await asio::async_write(c.s, asio::buffer(head.data() + sent, 1), useAwait);
      if (ec) break;
    }
    co_return sent;
  };
  EXPECT_LT(io.run(run(fr.value->port())), 47u);
  EXPECT_EQ(srv::limitHits::global().count("front-head-time") - before, 1u);
  fr.value->stop();
  pool.stop();
  pool.wait();
}

}  // namespace
}  // namespace yarvo::test

namespace yarvo::test {
namespace {

// The operator (loopback or a trusted front) sees the counts; anyone else
// the bare answer load balancers get.
TEST(Health, CountsForTheOperatorOnly) {
  srv::limitHits::global().fired("test-limit", 3);
  srv::healthSource h;
  h.trusted = {srv::parseCIDR("10.0.0.0/8").value};
  h.counts = [] { return json{{"connections", {{"open", 7}}}}; };
  srv::httpRequest req{srv::http::verb::get, "/r/health", 11};
  for (std::string peer : {"127.0.0.1", "::1", "10.1.2.3"}) {
    auto j = json::parse(srv::healthAnswer(h, req, peer).body());
    EXPECT_EQ(j["ok"], true) << peer;
    EXPECT_EQ(j["connections"]["open"], 7) << peer;
    EXPECT_GE(j["limits"]["test-limit"].get<int>(), 3) << peer;
  }
  EXPECT_EQ(srv::healthAnswer(h, req, "203.0.113.9").body(), R"({"ok":true})");

  EXPECT_EQ(srv::limitsSummary({{"a", 1}, {"b", 5}}, {{"a", 1}, {"b", 7}, {"c", 2}}),
            "limits in the last minute: b 2, c 2");
  EXPECT_EQ(srv::limitsSummary({{"a", 1}}, {{"a", 1}}), "");
}

}  // namespace
}  // namespace yarvo::test
