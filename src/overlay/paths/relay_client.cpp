#include "overlay/paths/relay_client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace yarvo::overlay {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct relayClient::State {
  State(Executor e, coordURL b, relayTiming t) : ex(e), base(std::move(b)), timing(t), out(e, 512), stop(e) {}
  Executor ex;
  coordURL base;
  relayTiming timing;
  std::string token;
  Receiver recv;
  Channel<std::vector<std::uint8_t>> out;
  Signal stop;
  // Fired to end the current connection (a new token); replaced per connection.
  std::shared_ptr<Signal> drop;
  bool started = false;
};

namespace {

// Each of the three parts of a connection closes the socket when it ends,
// so the other two end too whether or not their operation heeds a cancel.
template <class WS>
void shut(WS& ws) {
  beast::get_lowest_layer(ws).close();
}

template <class WS>
awaitable<void> readFrames(WS& ws, relayClient::State* st) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, useAwait);
    (void)n;
    if (ec) break;
    if (!ws.got_binary()) continue;
    auto data = buf.cdata();
    auto f = parseRelayFrame(Bytes(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (f && st->recv) st->recv(f->key, f->payload);
  }
  shut(ws);
}

template <class WS>
awaitable<void> writeFrames(WS& ws, relayClient::State* st) {
  ws.binary(true);
  for (;;) {
    auto f = co_await st->out.receive();
    if (!f) break;
    auto [ec, n] = co_await ws.async_write(asio::buffer(*f), useAwait);
    (void)n;
    if (ec) break;
  }
  shut(ws);
}

awaitable<void> waitSignal(Signal* s) { co_await s->wait(); }

template <class WS>
awaitable<void> closeWhen(WS& ws, relayClient::State* st, std::shared_ptr<Signal> drop) {
  co_await firstOf(waitSignal(drop.get()), waitSignal(&st->stop));
  shut(ws);
}

template <class WS>
awaitable<void> serve(WS& ws, std::shared_ptr<relayClient::State> st, std::shared_ptr<Signal> drop) {
  co_await firstOf(readFrames(ws, st.get()), writeFrames(ws, st.get()), closeWhen(ws, st.get(), drop));
}

template <class WS>
void prepare(WS& ws, const relayClient::State& st) {
  websocket::stream_base::timeout to{};
  to.handshake_timeout = st.timing.connect;
  to.idle_timeout = st.timing.keepalive * 2;
  to.keep_alive_pings = true;
  ws.set_option(to);
  ws.read_message_max(kRelayMaxPayload + 32);
  std::string auth = "Node " + st.token;
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    req.set(beast::http::field::authorization, auth);
    req.set(beast::http::field::user_agent, "Yarvo-node");
  }));
}

}  // namespace

relayClient::relayClient(Executor ex, coordURL base, relayTiming t)
    : st_(std::make_shared<State>(ex, std::move(base), t)) {}

relayClient::~relayClient() { close(); }

void relayClient::setToken(std::string token) {
  if (token == st_->token) return;
  st_->token = std::move(token);
  if (st_->drop) st_->drop->fire();
}

bool relayClient::send(const Key32& to, Bytes payload) {
  if (!connected_ || payload.size() > kRelayMaxPayload) return false;
  return st_->out.trySend(makeRelayFrame(to, payload));
}

void relayClient::close() {
  st_->stop.fire();
  st_->out.close();
  connected_ = false;
}

awaitable<void> relayOnce(std::shared_ptr<relayClient> self) {
  auto st = self->st_;
  auto ex = st->ex;
  auto deadline = Clock::now() + st->timing.connect;
  tcp::resolver res(ex);
  auto [re, addrs] = co_await res.async_resolve(st->base.host, st->base.port, useAwait);
  if (re || addrs.empty()) co_return;
  auto drop = std::make_shared<Signal>(ex);
  st->drop = drop;
  std::string target = st->base.path + "/coord/relay";
  std::string host = coordHostHeader(st->base);
  if (!st->base.tls) {
    websocket::stream<beast::tcp_stream> ws(ex);
    beast::get_lowest_layer(ws).expires_at(deadline);
    auto [ce, ep] = co_await beast::get_lowest_layer(ws).async_connect(addrs, useAwait);
    (void)ep;
    if (ce) co_return;
    beast::get_lowest_layer(ws).expires_never();
    prepare(ws, *st);
    auto [he] = co_await ws.async_handshake(host, target, useAwait);
    if (he) co_return;
    self->connected_ = true;
    co_await serve(ws, st, drop);
    self->connected_ = false;
    co_return;
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, ctx);
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), st->base.host.c_str())) co_return;
  ws.next_layer().set_verify_callback(ssl::host_name_verification(st->base.host));
  beast::get_lowest_layer(ws).expires_at(deadline);
  auto [ce, ep] = co_await beast::get_lowest_layer(ws).async_connect(addrs, useAwait);
  (void)ep;
  if (ce) co_return;
  auto [tlse] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, useAwait);
  if (tlse) co_return;
  beast::get_lowest_layer(ws).expires_never();
  prepare(ws, *st);
  auto [he] = co_await ws.async_handshake(host, target, useAwait);
  if (he) co_return;
  self->connected_ = true;
  co_await serve(ws, st, drop);
  self->connected_ = false;
}

awaitable<void> relayLoop(std::shared_ptr<relayClient> self) {
  auto st = self->st_;
  auto wait = st->timing.retryMin;
  while (!st->stop.fired()) {
    auto began = Clock::now();
    if (!st->token.empty()) co_await relayOnce(self);
    self->connected_ = false;
    // A connection that lasted a while starts the back-off anew.
    if (Clock::now() - began > st->timing.retryMax) wait = st->timing.retryMin;
    if (co_await sleepOr(wait, st->stop)) break;
    wait = std::min(wait * 2, st->timing.retryMax);
  }
}

void relayClient::start(Receiver r) {
  if (st_->started) return;
  st_->started = true;
  st_->recv = std::move(r);
  // The loop keeps the client until close() fires stop.
  spawnDetached(st_->ex, relayLoop(shared_from_this()));
}

}  // namespace yarvo::overlay
