// The one client against a server on loopback that answers with fixed
// bytes: what comes back whole, and why it fails when it does not.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>

#include <future>

#include "http/client.h"
#include "testutil.h"

namespace yarvo {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct served {
  std::string target, host, connection;
};

// Takes one request, writes answer, then closes at once or waits until the
// client goes.
awaitable<void> serveOnce(tcp::acceptor* acc, std::string answer, bool closeAfter, served* seen,
                          std::promise<void>* done) {
  auto [ec, sock] = co_await acc->async_accept(useAwait);
  if (!ec) {
    boost::beast::flat_buffer b;
    http::request<http::string_body> req;
    auto [re, rn] = co_await http::async_read(sock, b, req, useAwait);
    (void)rn;
    if (!re) *seen = {std::string(req.target()), std::string(req[http::field::host]),
                      std::string(req[http::field::connection])};
    if (!answer.empty()) (void)co_await asio::async_write(sock, asio::buffer(answer), useAwait);
    if (!closeAfter) {
      char c;
      (void)co_await sock.async_read_some(asio::buffer(&c, 1), useAwait);
    }
  }
  done->set_value();
}

TEST(HTTPFetch, WholeAnswersAndWhyTheOthersFail) {
  struct {
    const char* what;
    std::string answer;
    bool closeAfter;
    std::string body;  // of a whole answer
    std::string why;   // in the error otherwise
  } cases[] = {
      {"whole", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Seen: yes\r\n\r\nhi", false, "hi", ""},
      {"until the close", "HTTP/1.1 201 Created\r\nX-Seen: yes\r\n\r\nhi there", true, "hi there", ""},
      {"body too big", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'x'), false, "",
       "read: body limit exceeded"},
      {"header too big", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", false, "",
       "read: header limit exceeded"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, "", "read: "},
      {"no answer", "", false, "", "read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::IoFixture io;
    tcp::acceptor acc(io.io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string hostPort = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    served seen;
    std::promise<void> done;
    asio::co_spawn(io.io, serveOnce(&acc, c.answer, c.closeAfter, &seen, &done), asio::detached);
    auto r = io.run(httpFetch("GET", "http://" + hostPort + "?q=1", {{"X-Ask", "1"}}, "",
                              std::chrono::milliseconds(c.answer.empty() ? 2000 : 10000), 100));
    done.get_future().wait();
    EXPECT_EQ(seen.target, "/?q=1");
    EXPECT_EQ(seen.host, hostPort);
    EXPECT_EQ(seen.connection, "close");
    if (c.why.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.status, 201);
      EXPECT_EQ(r.value.body, c.body);
      EXPECT_EQ(r.value.header("x-seen"), "yes");
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message().rfind(c.why, 0), 0u) << r.err.message();
    }
  }
}

TEST(HTTPFetch, RefusesABadURLBeforeAnyConnection) {
  test::IoFixture io;
  for (const char* url : {"ftp://h/", "http://h:0/", "http://h/#frag"}) {
    auto r = io.run(httpFetch("GET", url, {}, "", std::chrono::seconds(5)));
    ASSERT_TRUE(r.err) << url;
    EXPECT_NE(r.err.message().find(url), std::string::npos) << r.err.message();
  }
}

}  // namespace
}  // namespace yarvo
