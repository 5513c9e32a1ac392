#include <gtest/gtest.h>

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
