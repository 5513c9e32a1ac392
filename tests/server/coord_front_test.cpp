// The front hands a WebSocket upgrade to the service that wants it, over
// TLS as over plain HTTP; every other request still goes to the handler.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "helpers.h"
#include "server/front.h"

namespace yarvo::test {
namespace {

namespace ssl = asio::ssl;
namespace ws = srv::beast::websocket;

awaitable<srv::httpReply> plainAnswer(const srv::httpRequest& req) {
  co_return srv::jsonAnswer(srv::http::status::ok, R"({"plain":true})", req);
}

template <class WS>
awaitable<void> echoOnce(WS& s, srv::httpRequest req) {
  auto [aec] = co_await s.async_accept(req, useAwait);
  if (aec) co_return;
  srv::beast::flat_buffer b;
  auto [rec, n] = co_await s.async_read(b, useAwait);
  (void)n;
  if (rec) co_return;
  std::string back = "echo " + srv::beast::buffers_to_string(b.data());
  co_await s.async_write(asio::buffer(back), useAwait);
  co_await s.async_close(ws::close_code::normal, useAwait);
}

awaitable<std::string> wssRoundTrip(unsigned short port) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // our own throw-away certificate
  ws::stream<srv::beast::ssl_stream<srv::beast::tcp_stream>> s(co_await asio::this_coro::executor, ctx);
  auto& low = srv::beast::get_lowest_layer(s);
  low.expires_after(std::chrono::seconds(10));
  auto [cec] = co_await low.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), useAwait);
  if (cec) co_return "connect";
  auto [tec] = co_await s.next_layer().async_handshake(ssl::stream_base::client, useAwait);
  if (tec) co_return "tls";
  low.expires_never();
  auto [hec] = co_await s.async_handshake("127.0.0.1", "/ws", useAwait);
  if (hec) co_return "upgrade: " + hec.message();
  co_await s.async_write(asio::buffer(std::string("hi")), useAwait);
  srv::beast::flat_buffer b;
  auto [rec, n] = co_await s.async_read(b, useAwait);
  (void)n;
  co_return rec ? "read: " + rec.message() : srv::beast::buffers_to_string(b.data());
}

TEST(FrontUpgrade, TLSWebSocketTakenOverOtherRequestsServed) {
  auto dir = tempDir("wss");
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                    "-days 1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ioPool pool(1);
  auto fr = srv::front::listen(pool, "127.0.0.1:0", {cert, key});
  ASSERT_FALSE(fr.err) << fr.err.message();
  srv::wsHandler h;
  h.wants = [](const srv::httpRequest& r) { return r.target() == "/ws"; };
  h.plain = [](srv::wsPlain& s, srv::httpRequest r, std::string) { return echoOnce(s, std::move(r)); };
  h.tls = [](srv::wsTLS& s, srv::httpRequest r, std::string) { return echoOnce(s, std::move(r)); };
  fr.value->serve([](const srv::httpRequest& r, std::string) { return plainAnswer(r); }, h);
  IoFixture io;
  EXPECT_EQ(io.run(wssRoundTrip(fr.value->port())), "echo hi");
  fr.value->stop();
  pool.stop();
  pool.wait();

  // Plain HTTP: a GET of the same path without an upgrade is an ordinary request.
  ioPool pool2(1);
  auto pf = srv::front::listen(pool2, "127.0.0.1:0", {});
  ASSERT_FALSE(pf.err);
  pf.value->serve([](const srv::httpRequest& r, std::string) { return plainAnswer(r); }, h);
  auto r = call(io, "GET", "http://" + pf.value->address() + "/ws");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"plain":true})");
  pf.value->stop();
  pool2.stop();
  pool2.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yarvo::test
