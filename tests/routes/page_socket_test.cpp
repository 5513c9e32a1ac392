// The reader of a page's socket, fed by a real WebSocket client over an
// in-memory pair: messages come whole and in order, "ack" only as itself,
// and a message over the limit ends the reading.
#include <gtest/gtest.h>

#include <boost/beast/_experimental/test/stream.hpp>

#include "routes/page_socket.h"

namespace yarvo {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct sent {
  std::string text;
  bool binary = false;
};

awaitable<void> page(websocket::stream<beast::test::stream&>* ws, std::vector<sent> msgs) {
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/ws", useAwait);
  if (hec) co_return;
  for (const auto& m : msgs) {
    ws->binary(m.binary);
    auto [ec, n] = co_await ws->async_write(asio::buffer(m.text), useAwait);
    (void)n;
    if (ec) co_return;
  }
  (void)co_await ws->async_close(websocket::close_code::normal, useAwait);
}

awaitable<void> host(websocket::stream<beast::test::stream&>* ws, std::vector<std::string>* got) {
  limitPageSocket(*ws);
  auto [aec] = co_await ws->async_accept(useAwait);
  if (aec) co_return;
  pageMessages in(*ws);
  while (auto m = co_await in.next()) got->push_back(m->ack ? "<ack>" : std::string(m->text));
}

std::vector<std::string> readAll(std::vector<sent> msgs) {
  asio::io_context io;
  beast::test::stream a(io), b(io);
  a.connect(b);
  websocket::stream<beast::test::stream&> server(a), client(b);
  std::vector<std::string> got;
  asio::co_spawn(io, host(&server, &got), asio::detached);
  asio::co_spawn(io, page(&client, std::move(msgs)), asio::detached);
  io.run();
  return got;
}

TEST(PageSocket, MessagesInOrderAndAckOnlyAsItself) {
  auto got = readAll({{"ack"},
                      {R"({"t":"mm","x":1})"},
                      {"ack", true},
                      {"ACK"},
                      {"ack "},
                      {""},
                      {std::string(70000, 'k')}});
  std::vector<std::string> want = {"<ack>", R"({"t":"mm","x":1})", "<ack>", "ACK", "ack ", "", std::string(70000, 'k')};
  EXPECT_EQ(got, want);
}

TEST(PageSocket, AMessageOverTheLimitEndsTheReading) {
  auto got = readAll({{"first"}, {std::string(kMaxPageMessage + 1, 'x')}, {"never"}});
  EXPECT_EQ(got, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace yarvo
