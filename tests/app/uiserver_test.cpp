#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/uiserver.h"
#include "testutil.h"

using namespace yarvo;
using tcp = asio::ip::tcp;

namespace {

// Sends raw bytes and reads until the server closes or `until` shows up.
struct rawClient {
  asio::io_context io;
  tcp::socket s{io};
  explicit rawClient(const std::string& addr) {
    auto colon = addr.rfind(':');
    s.connect({asio::ip::make_address(addr.substr(0, colon)),
               static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
  }
  void send(const std::string& b) { asio::write(s, asio::buffer(b)); }
  std::string got;  // everything read so far
  // Reads until `until` has been seen `times` times in all that was read.
  std::string readUntil(const std::string& until, int times = 1) {
    auto count = [&] {
      int n = 0;
      for (auto p = got.find(until); p != std::string::npos; p = got.find(until, p + 1)) ++n;
      return n;
    };
    char buf[4096];
    while (count() < times) {
      error_code ec;
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  bool closedByPeer() {
    char c;
    error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// Reads a small body under a limit, as a route would.
awaitable<bool> echoBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, uiHeaderParser& parser) {
  auto r = co_await readSmallBody(stream, buffer, parser, 16);
  http::response<http::string_body> res{r.err ? http::status::payload_too_large : http::status::ok, 11};
  res.body() = r.err ? r.err.message() : "got " + r.value.body();
  bool keep = !r.err && r.value.keep_alive();
  res.keep_alive(keep);
  res.prepare_payload();
  co_await http::async_write(stream, res, useAwait);
  co_return keep;
}

constexpr auto kIdle = std::chrono::milliseconds(1000);

// Small bodies through readSmallBody, others streamed piece by piece as the
// upload route does; both give up on a body that stops coming.
awaitable<bool> slowBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, uiHeaderParser& parser) {
  std::string answer;
  if (parser.get().target() == "/small") {
    auto r = co_await readSmallBody(stream, buffer, parser, 1000, kIdle);
    if (r.err) co_return false;
    answer = "got " + r.value.body();
  } else {
    http::request_parser<http::buffer_body> p{std::move(parser)};
    p.body_limit(boost::none);
    char chunk[64];
    std::size_t total = 0;
    while (!p.is_done()) {
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
      auto ec = co_await readBodySome(stream, buffer, p, kIdle);
      total += sizeof chunk - p.get().body().size;
      if (ec && ec != http::error::need_buffer) co_return false;
    }
    answer = "streamed " + std::to_string(total);
  }
  http::response<http::string_body> res{http::status::ok, 11};
  res.body() = answer;
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, useAwait);
  co_return false;
}

}  // namespace

TEST(UiServer, NotFoundByDefaultWithKeepAliveAndCloseAfterAnUnreadBody) {
  test::IoFixture f;
  auto srv = uiServer::listen(f.ex(), "127.0.0.1:0");
  ASSERT_FALSE(srv.err) << srv.err.message();
  EXPECT_EQ(srv.value->addr().rfind("127.0.0.1:", 0), 0u);
  srv.value->serve(uiNotFound);

  rawClient c(srv.value->addr());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto both = c.readUntil("\r\n\r\nnot found", 2);
  EXPECT_EQ(both.find("HTTP/1.1 404 Not Found"), 0u) << both;
  EXPECT_NE(both.find("not foundHTTP/1.1 404 Not Found"), std::string::npos) << both;

  rawClient p(srv.value->addr());
  p.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(p.readUntil("not found").find("404"), std::string::npos);
  EXPECT_TRUE(p.closedByPeer());
  srv.value->close();
}

// An answer given before the body was read (an upload the other PC
// refused) must reach a client still sending. Closed at once, the
// connection would answer the client's next bytes with a reset, and a
// browser still uploading reports that reset instead of the answer.
TEST(UiServer, AClientStillSendingAfterAnEarlyAnswerIsNotReset) {
  test::IoFixture f;
  uiTiming t;
  t.linger = std::chrono::seconds(60);  // ended by the client below, never by the clock
  auto srv = uiServer::listen(f.ex(), "127.0.0.1:0", t);
  ASSERT_FALSE(srv.err) << srv.err.message();
  srv.value->serve(uiNotFound);
  rawClient c(srv.value->addr());
  const std::string piece(64 * 1024, 'x');
  c.send("POST /api/sendfile HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + piece);
  EXPECT_EQ(c.readUntil("not found").find("HTTP/1.1 404 Not Found"), 0u) << c.got;
  for (int i = 0; i < 16; ++i) {
    error_code ec;
    asio::write(c.s, asio::buffer(piece), ec);
    ASSERT_FALSE(ec) << "piece " << i << ": " << ec.message();
  }
  c.s.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(c.closedByPeer());
  srv.value->close();
}

TEST(UiServer, HandlerReadsTheBodyUnderItsLimit) {
  test::IoFixture f;
  auto srv = uiServer::listen(f.ex(), "127.0.0.1:0");
  ASSERT_FALSE(srv.err);
  srv.value->serve(echoBody);

  rawClient c(srv.value->addr());
  c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nde");
  auto got = c.readUntil("got de");
  EXPECT_NE(got.find("got abc"), std::string::npos) << got;
  EXPECT_NE(got.find("got de"), std::string::npos) << got;

  // Over the limit, declared up front or arriving in chunks.
  for (std::string req : {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'),
                          std::string("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n")}) {
    rawClient big(srv.value->addr());
    big.send(req);
    auto got = big.readUntil("request body too large");
    EXPECT_EQ(got.find("HTTP/1.1 413"), 0u) << got;
    EXPECT_TRUE(big.closedByPeer());
  }
  // A declared length over the old default limit still reaches the route.
  rawClient huge(srv.value->addr());
  huge.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(huge.readUntil("request body too large").find("HTTP/1.1 413"), 0u);
  srv.value->close();
}

TEST(UiServer, MalformedHeaderGetsBadRequestAndQuietClientsAreDropped) {
  test::IoFixture f;
  auto srv = uiServer::listen(f.ex(), "127.0.0.1:0", uiTiming{std::chrono::milliseconds(200)});
  ASSERT_FALSE(srv.err);
  srv.value->serve(uiNotFound);

  rawClient bad(srv.value->addr());
  bad.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(bad.readUntil("bad request").find("400"), std::string::npos);
  EXPECT_TRUE(bad.closedByPeer());

  rawClient quiet(srv.value->addr());
  quiet.send("GET / HTTP/1.1\r\n");  // never finishes its header
  EXPECT_TRUE(quiet.closedByPeer());

  EXPECT_TRUE(uiServer::listen(f.ex(), "127.0.0.1:" + srv.value->addr().substr(10)).err) << "port in use";
  srv.value->close();
}

TEST(UiServer, BodyThatStopsComingIsClosedWhileASlowOneGoesOn) {
  test::IoFixture f;
  auto srv = uiServer::listen(f.ex(), "127.0.0.1:0");
  ASSERT_FALSE(srv.err);
  srv.value->serve(slowBody);

  // Promised bodies that stop part way (or never start): closed, unanswered.
  std::vector<std::pair<std::string, std::unique_ptr<rawClient>>> stalled;
  for (std::string target : {"/small", "/stream"}) {
    for (std::string sent : {"", "abc"}) {
      auto c = std::make_unique<rawClient>(srv.value->addr());
      c->send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n" + sent);
      stalled.emplace_back(target + " after " + std::to_string(sent.size()) + " bytes", std::move(c));
    }
  }
  for (auto& [name, c] : stalled) {
    EXPECT_TRUE(c->closedByPeer()) << name;
    EXPECT_EQ(c->got, "") << name;
  }

  // A body that takes longer than the time-out in all, a little at a time.
  rawClient slow(srv.value->addr());
  slow.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 150\r\n\r\n");
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(kIdle / 10);
    slow.send(std::string(10, 'u'));
  }
  EXPECT_NE(slow.readUntil("streamed 150").find("streamed 150"), std::string::npos) << slow.got;
  srv.value->close();
}
