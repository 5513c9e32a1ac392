// The front's TLS mode: a listener with a certificate speaks HTTPS, and
// files it cannot load are an error at start, not at the first client.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "helpers.h"
#include "server/front.h"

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
