#pragma once
// The local UI's HTTP server on a loopback port. One task per connection
// reads each request's header and hands the rest to a handler, so a route
// can read a small body under a limit, stream a large one in chunks, or
// upgrade the connection to a WebSocket.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <string>

#include "task/error.h"
#include "task/task.h"

namespace yarvo {

namespace beast = boost::beast;
namespace http = beast::http;

using uiHeaderParser = http::request_parser<http::empty_body>;

// Called once per request, on the connection's strand, after the header
// has been read (the stream has no expiry set and the parser no body limit;
// the handler sets its own).
// The body, if any, is still unread: move the parser into one with another
// body type (http::request_parser<http::string_body> p2{std::move(parser)})
// to read it, or hand the stream to a WebSocket. `buffer` may already hold
// bytes of the body and must be passed on.
// Return true to serve another request on the connection: only when the
// request was read completely and the response allowed keep-alive.
// Return false when the connection should be closed or has been taken over.
using uiHandler = std::function<awaitable<bool>(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                uiHeaderParser& parser)>;

struct uiTiming {
  Clock::duration header = std::chrono::seconds(30);  // an idle or slow client gives up its connection
  // A body may take as long as it needs while its bytes keep coming; this
  // long without one and the request is closed.
  Clock::duration body = std::chrono::seconds(30);
  // After our last answer on a connection, what the client still sends (the
  // rest of an upload we refused) is read and dropped for this long.
  Clock::duration linger = std::chrono::seconds(2);
};

// Reads the next piece of a request body into p, giving up (and closing the
// stream, with beast::error::timeout) when no byte comes for `idle`. Every
// body read of the UI goes through here: a client that promises a body and
// never sends it must not hold its connection, and its descriptor, forever.
template <class Parser>
awaitable<error_code> readBodySome(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& p,
                                   Clock::duration idle) {
  stream.expires_after(idle);
  auto [ec, n] = co_await http::async_read_some(stream, buffer, p, useAwait);
  (void)n;
  stream.expires_never();
  co_return ec;
}

// Reads the rest of a request whose body must stay under `limit` bytes and
// returns it whole (header and body). The declared length is checked here:
// a parser built from the header parser does not check it again. Errors:
// "request body too large", a stalled body (errKind::timeout), or the read's
// own. Unread bytes of a refused body remain, so the connection must be
// closed after answering.
awaitable<Result<http::request<http::string_body>>> readSmallBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                  uiHeaderParser& parser, std::uint64_t limit,
                                                                  Clock::duration idle = uiTiming{}.body);

// Until the routes exist: 404 "not found" for everything.
awaitable<bool> uiNotFound(beast::tcp_stream& stream, beast::flat_buffer& buffer, uiHeaderParser& parser);

class uiServer {
 public:
  // Opens the listener, e.g. on "127.0.0.1:0".
  static Result<std::shared_ptr<uiServer>> listen(Executor ex, const std::string& hostPort, uiTiming t = {});
  ~uiServer();

  // "127.0.0.1:PORT", the port filled in.
  std::string addr() const { return addr_; }
  // Starts the accept loop in a background task; call once.
  void serve(uiHandler h);
  void close();

  struct impl;

 private:
  explicit uiServer(std::shared_ptr<impl> p, std::string addr) : p_(std::move(p)), addr_(std::move(addr)) {}
  std::shared_ptr<impl> p_;
  std::string addr_;
};

}  // namespace yarvo
