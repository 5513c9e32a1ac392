#pragma once
// The HTTP(S) front of yarvo-server: one listener for every service.
//
// Each connection lives on one context of the ioPool. A request is read
// whole (bodies over kMaxBody get 413 and the connection closes) and handed
// to the handler with the peer's address; the handler's answer goes back
// as it is. stop() stops accepting at once; drain() then waits for the
// requests in flight, up to a limit, so a SIGTERM never cuts an answer off.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "task/error.h"
#include "task/iopool.h"
#include "task/task.h"

namespace yarvo::server {

namespace beast = boost::beast;
namespace http = beast::http;

using httpRequest = http::request<http::string_body>;
using httpReply = http::response<http::string_body>;
using httpHandler = std::function<awaitable<httpReply>(const httpRequest&, std::string peer)>;

inline constexpr std::size_t kMaxBody = 64 * 1024;

// A WebSocket upgrade a service takes over: the connection is handed over
// with the request (not yet accepted, so the service may still answer it
// with plain HTTP) and is the service's until the coroutine ends. It does
// not count as a request in flight.
using wsPlain = beast::websocket::stream<beast::tcp_stream&>;
using wsTLS = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>&>;
struct wsHandler {
  std::function<bool(const httpRequest&)> wants;
  std::function<awaitable<void>(wsPlain&, httpRequest, std::string peer)> plain;
  std::function<awaitable<void>(wsTLS&, httpRequest, std::string peer)> tls;
};

// A connection a service takes over whole, from its first request line on,
// before we parse anything (the relay's public side passes connections on
// as they come). `early` holds the bytes already read; the connection is the
// service's until the coroutine ends.
// With byHost the whole head is read first (within the head's time) and
// wants() sees the Host header's value as well.
struct rawHandler {
  std::function<bool(std::string_view target, std::string_view host)> wants;
  std::function<awaitable<void>(beast::tcp_stream&, std::string early, std::string peer)> plain;
  std::function<awaitable<void>(beast::ssl_stream<beast::tcp_stream>&, std::string early, std::string peer)> tls;
  bool byHost = false;
};

struct frontTiming {
  std::chrono::milliseconds header{10000};  // a quiet or slow client is dropped
  std::chrono::milliseconds body{10000};
  std::chrono::milliseconds tls{10000};
};

struct tlsFiles {
  std::string cert, key;  // PEM; both empty for plain HTTP
};

class front {
 public:
  static Result<std::shared_ptr<front>> listen(ioPool& pool, const std::string& hostPort, const tlsFiles& tls,
                                               frontTiming t = {});
  ~front();
  // "127.0.0.1:7480" as bound (the real port when 0 was asked for).
  const std::string& address() const;
  unsigned short port() const;
  void serve(httpHandler h, wsHandler ws = {}, rawHandler raw = {});
  void stop();
  // Blocks until no request is in flight or the limit passes; true when idle.
  bool drain(std::chrono::milliseconds limit);
  struct impl;

 private:
  explicit front(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  std::shared_ptr<impl> p_;
};

// JSON and HTML answers in the server's house form.
httpReply jsonAnswer(http::status st, const std::string& jsonText, const httpRequest& req);
httpReply errorAnswer(http::status st, const std::string& sentence, const httpRequest& req);

}  // namespace yarvo::server
