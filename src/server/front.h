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

// One open connection as the front's bound on open connections sees it.
// When the bound is reached, the connection that has waited longest for a
// request head (or is still reading one) is closed first: it has cost us a
// descriptor and given nothing back. A connection being answered, or
// upgraded, is never closed by the bound. Only from the connection's own
// executor.
class connNote {
 public:
  struct entry;
  connNote() = default;
  explicit connNote(std::shared_ptr<entry> e) : e_(std::move(e)) {}
  // Waiting for, or reading, a request head from now on.
  void waitingHead();
  // A request is being served, or the connection has been upgraded.
  void busy();
  // Bytes went out while waiting for the next head (an answer still
  // streaming): the wait counts from now.
  void active();
  // When the connection began to wait for the head it is reading (its
  // accept for the first one).
  Clock::time_point headSince() const;

 private:
  std::shared_ptr<entry> e_;
};

// A connection a service takes over whole, from its first request line on,
// before we parse anything (the relay's public side passes connections on
// as they come). `early` holds the bytes already read; the connection is the
// service's until the coroutine ends, and the service keeps `note` up to date.
// With byHost the whole head is read first (within the head's time) and
// wants() sees the Host header's value as well.
struct rawHandler {
  std::function<bool(std::string_view target, std::string_view host)> wants;
  std::function<awaitable<void>(beast::tcp_stream&, std::string early, std::string peer, connNote note)> plain;
  std::function<awaitable<void>(beast::ssl_stream<beast::tcp_stream>&, std::string early, std::string peer,
                                connNote note)>
      tls;
  bool byHost = false;
};

struct frontTiming {
  std::chrono::milliseconds header{10000};  // a quiet or slow client is dropped
  std::chrono::milliseconds body{10000};
  std::chrono::milliseconds tls{10000};
};

// The bound on open connections: the descriptor limit less a reserve for
// the store, the log and the relay's own links, unless given.
struct frontBounds {
  std::size_t maxConns = 0;  // 0: from the descriptor limit
  std::size_t reserve = 256;
};
std::size_t connectionBound(const frontBounds& b);

struct tlsFiles {
  std::string cert, key;  // PEM; both empty for plain HTTP
};

class front {
 public:
  static Result<std::shared_ptr<front>> listen(ioPool& pool, const std::string& hostPort, const tlsFiles& tls,
                                               frontTiming t = {}, frontBounds b = {});
  ~front();
  // "127.0.0.1:7480" as bound (the real port when 0 was asked for).
  const std::string& address() const;
  unsigned short port() const;
  void serve(httpHandler h, wsHandler ws = {}, rawHandler raw = {});
  void stop();
  // Blocks until no request is in flight or the limit passes; true when idle.
  bool drain(std::chrono::milliseconds limit);
  std::size_t connections() const;  // open now, from accept to close
  std::size_t bound() const;        // the most open at once
  struct impl;

 private:
  explicit front(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  std::shared_ptr<impl> p_;
};

// JSON and HTML answers in the server's house form.
httpReply jsonAnswer(http::status st, const std::string& jsonText, const httpRequest& req);
httpReply errorAnswer(http::status st, const std::string& sentence, const httpRequest& req);

}  // namespace yarvo::server
