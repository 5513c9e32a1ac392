#include <boost/beast/websocket.hpp>

#include <array>

#include "app/app.h"
#include "proto/conn.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "routes/page_socket.h"
#include "routes/routes.h"
#include "viewer/viewer.h"

namespace yarvo {

namespace websocket = beast::websocket;

namespace {

using wsStream = websocket::stream<beast::tcp_stream&>;

// The page's messages become messages to the host, in order. Both kinds go
// on the connection's high queue and wait there, so an acknowledgement is
// never lost behind input.
awaitable<void> pageReader(wsStream* ws, std::shared_ptr<viewSession> vs, eventQueue::page* pg, Signal* done) {
  pageMessages in(*ws);
  while (auto m = co_await in.next()) {
    if (m->ack)
      (void)co_await vs->k->Send(msgAck, std::string_view());
    else
      (void)co_await vs->k->Send(msgInput, m->text);
  }
  pg->stop.fire();
  done->fire();
}

// Sends the session's events to the page until the page goes, a newer page
// takes over or a write fails. Items go out as they came from the host: no
// decoding and no copy on the way.
awaitable<void> pump(wsStream* ws, std::shared_ptr<viewSession> vs, std::shared_ptr<eventQueue::page> pg) {
  auto ex = co_await asio::this_coro::executor;
  Signal done(ex);
  asio::co_spawn(ex, pageReader(ws, vs, pg.get(), &done), asio::detached);

  bool failed = false;
  for (;;) {
    auto item = vs->events.take(*pg);
    if (!item) {
      if (pg->stop.fired()) break;
      auto got = co_await receiveOr(pg->bell, pg->stop);
      if (got.why != Wake::item) break;
      continue;
    }
    error_code ec;
    if (item->tag == 'J') {
      ws->text(true);
      std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(item->body), useAwait);
    } else {
      // The page reads the tag and the record as one message; the record is
      // sent from where the host's frame landed.
      ws->binary(true);
      std::array<asio::const_buffer, 2> parts{asio::buffer(&item->tag, 1), asio::buffer(item->body)};
      std::tie(ec, std::ignore) = co_await ws->async_write(parts, useAwait);
    }
    if (ec) {
      failed = true;
      break;
    }
  }
  vs->detachPage(pg);
  if (!failed) (void)co_await ws->async_close(websocket::close_code::normal, useAwait);
  if (!done.fired()) {
    // The reader may still be waiting on a page that will never speak again.
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
  co_await done.wait();
}

}  // namespace

awaitable<bool> router::events(beast::tcp_stream& s, headerParser& p, const http::request_header<>& req) {
  auto vs = parts_.view ? parts_.view->current() : nullptr;
  if (!vs) co_return co_await sendReply(s, plainReply(http::status::conflict, "not connected", req), false);

  // Another site's page must not read this PC's session, even if it learnt
  // the token: browsers always send the Origin on a socket.
  if (foreignOrigin(req))
    co_return co_await sendReply(s, plainReply(http::status::forbidden, "forbidden", req), false);

  s.expires_never();
  wsStream ws(s);
  limitPageSocket(ws);
  auto [ec] = co_await ws.async_accept(p.get(), useAwait);
  if (ec) co_return false;

  // The page takes over before its hello, so nothing meant for an older
  // page reaches this one.
  auto strand = asio::make_strand(s.get_executor());
  auto pg = vs->attachPage(strand);

  nlohmann::json hello = {{"t", "hello"},         {"w", vs->w.load()},
                          {"h", vs->h.load()},    {"peer", vs->peerName},
                          {"id", vs->id},         {"displays", vs->displays.load()},
                          {"display", vs->display.load()}, {"os", vs->peerOS}};
  ws.text(true);
  std::string text = compactJSON(hello);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(text), useAwait);
  (void)wn;
  if (wec) {
    vs->detachPage(pg);
    co_return false;
  }

  // The reader and the pump share the socket: one strand keeps their
  // operations on it from ever running at the same time.
  co_await asio::co_spawn(strand, pump(&ws, vs, pg), asio::use_awaitable);
  co_return false;
}

}  // namespace yarvo
