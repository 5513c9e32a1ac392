// What a server (the account service, the coordination service, an OpenID
// provider) answers the client, read from memory as the client reads it
// from a socket, and the same bytes taken as a configured URL.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/client.h"
#include "http/exchange.h"

using namespace yarvo;
namespace test = boost::beast::test;

namespace {

// A small limit, so the fuzzer reaches the body-too-big path too.
constexpr std::size_t kBody = 4096;

awaitable<void> readOne(test::stream* s, httpAnswer* out) {
  httpRequest req{boost::beast::http::verb::get, "/", 11};
  *out = co_await httpExchange(*s, req, kBody);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  httpServer srv;
  std::string rest, why;
  if (parseHTTPServer(in, srv, rest, why)) {
    if (srv.host.empty() || srv.port.empty() || rest.size() > in.size()) __builtin_trap();
    (void)httpHostHeader(srv);
  } else if (why.empty()) {
    __builtin_trap();
  }

  asio::io_context io;
  test::stream s(io), server(io);
  s.connect(server);
  s.append(in);
  server.close();
  httpAnswer x;
  asio::co_spawn(io, readOne(&s, &x), asio::detached);
  io.run();
  if (x.whole && !x.answered) __builtin_trap();
  if (!x.whole && x.why.empty()) __builtin_trap();
  if (x.whole) {
    if (x.res.body().size() > kBody) __builtin_trap();
    auto r = fetchReplyOf(std::move(x.res));
    (void)r.header("Content-Type");
  }
  return 0;
}
