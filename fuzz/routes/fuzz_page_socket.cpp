// Bytes a page sends on its WebSocket after the handshake, read from memory
// as the viewer's and the phone's sessions read them from the socket.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "routes/page_socket.h"

using namespace yarvo;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

awaitable<void> readAll(websocket::stream<beast::test::stream&>* ws, beast::test::stream* page, std::size_t size) {
  http::request<http::empty_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "127.0.0.1:5000");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  limitPageSocket(*ws);
  auto [ec] = co_await ws->async_accept(req, useAwait);
  if (ec) __builtin_trap();
  // The page says nothing after what the fuzzer gave.
  page->close();
  pageMessages in(*ws);
  std::size_t total = 0;
  while (auto m = co_await in.next()) {
    total += m->text.size();
    if (m->text.size() > kMaxPageMessage || total > size) __builtin_trap();
    if (m->ack != (m->text == "ack")) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  beast::test::stream s(io), page(io);
  s.connect(page);
  s.append(std::string_view(reinterpret_cast<const char*>(data), size));
  websocket::stream<beast::test::stream&> ws(s);
  asio::co_spawn(io, readAll(&ws, &page, size), asio::detached);
  io.run();
  return 0;
}
