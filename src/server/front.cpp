#include "server/front.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_set>

#include "log/log.h"
#include "server/limits.h"

namespace yarvo::server {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr std::int64_t kBusy = INT64_MAX;
std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }
}  // namespace

struct connNote::entry {
  std::atomic<std::int64_t> since{nowTicks()};  // kBusy while served
  Executor ex;
  // Set and called on ex only, while the connection's stream lives.
  std::function<void()> close;
  bool closing = false;  // under the registry's lock
  explicit entry(Executor e) : ex(std::move(e)) {}
};

void connNote::waitingHead() {
  if (e_) e_->since = nowTicks();
}
void connNote::busy() {
  if (e_) e_->since = kBusy;
}
void connNote::active() {
  if (e_ && e_->since.load() != kBusy) e_->since = nowTicks();
}
Clock::time_point connNote::headSince() const {
  auto t = e_ ? e_->since.load() : kBusy;
  return t == kBusy ? Clock::now() : Clock::time_point(Clock::duration(t));
}

std::size_t connectionBound(const frontBounds& b) {
  if (b.maxConns > 0) return b.maxConns;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  auto lim = static_cast<std::size_t>(rl.rlim_cur);
  return lim > b.reserve + 16 ? lim - b.reserve : 16;
}

// What the connections share. It holds no I/O object: a connection may be
// destroyed with its own context after the acceptor's context is gone.
struct connShared {
  frontTiming t;
  std::size_t bound = 0;
  std::mutex mu;  // the registry
  std::unordered_set<std::shared_ptr<connNote::entry>> conns;
  std::size_t closing = 0;  // entries asked to close, not yet gone
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<const httpHandler> handler;
  std::shared_ptr<const wsHandler> ws;
  std::shared_ptr<const rawHandler> raw;
  std::atomic<bool> stopping{false};
  std::atomic<int> inflight{0};
};

struct front::impl {
  ioPool& pool;
  tcp::acceptor acc;
  std::shared_ptr<connShared> c = std::make_shared<connShared>();
  std::string addr;
  unsigned short port = 0;
  impl(ioPool& p, frontTiming tm) : pool(p), acc(p.first()) { c->t = tm; }
};

httpReply jsonAnswer(http::status st, const std::string& jsonText, const httpRequest& req) {
  httpReply r{st, req.version()};
  r.set(http::field::content_type, "application/json");
  r.set(http::field::cache_control, "no-store");
  r.keep_alive(req.keep_alive());
  r.body() = jsonText;
  r.prepare_payload();
  return r;
}

httpReply errorAnswer(http::status st, const std::string& sentence, const httpRequest& req) {
  return jsonAnswer(st, nlohmann::json{{"error", sentence}}.dump(), req);
}

namespace {

bool quietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == ssl::error::stream_truncated;
}

// The request by reference: the caller keeps it until we end, and a copy
// here would stay with the connection for its life.
awaitable<void> takeOver(beast::tcp_stream& s, const wsHandler& h, httpRequest& req, std::string& peer) {
  wsPlain ws(s);
  co_await h.plain(ws, std::move(req), std::move(peer));
}
awaitable<void> takeOver(beast::ssl_stream<beast::tcp_stream>& s, const wsHandler& h, httpRequest& req,
                         std::string& peer) {
  wsTLS ws(s);
  co_await h.tls(ws, std::move(req), std::move(peer));
}

awaitable<void> takeRaw(beast::tcp_stream& s, const rawHandler& h, std::string early, std::string peer,
                        connNote note) {
  co_await h.plain(s, std::move(early), std::move(peer), std::move(note));
}
awaitable<void> takeRaw(beast::ssl_stream<beast::tcp_stream>& s, const rawHandler& h, std::string early,
                        std::string peer, connNote note) {
  co_await h.tls(s, std::move(early), std::move(peer), std::move(note));
}

// Reads up to the end of the next request line (or 8 KiB), or with
// wantHost up to the end of the head (or 16 KiB); the target and the first
// Host header's value, or nothing when the line is not there.
struct headStart {
  std::string target, host;
};

std::string_view hostIn(std::string_view head) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", at + 2);
    if (next == std::string_view::npos) break;
    std::string_view l = head.substr(at + 2, next - at - 2);
    if (l.empty()) break;
    if (l.size() > 5 && beast::iequals(l.substr(0, 5), "host:")) {
      l.remove_prefix(5);
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
      return l;
    }
    at = next;
  }
  return {};
}

template <class Stream>
awaitable<headStart> nextTarget(Stream& s, beast::tcp_stream& low, beast::flat_buffer& buf,
                                Clock::time_point headEnd, bool wantHost) {
  low.expires_at(headEnd);
  headStart out;
  for (;;) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    if (auto eol = have.find("\r\n"); eol != std::string_view::npos && out.target.empty()) {
      auto line = have.substr(0, eol);
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) co_return headStart{};
      auto sp2 = line.find(' ', sp + 1);
      out.target = std::string(line.substr(sp + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp - 1));
      if (out.target.empty()) co_return headStart{};
    }
    if (!out.target.empty()) {
      if (!wantHost) co_return out;
      if (have.find("\r\n\r\n") != std::string_view::npos) {
        out.host = std::string(hostIn(have));
        co_return out;
      }
    }
    // The parser answers what is too large.
    if (buf.size() >= (wantHost ? 16 * 1024 : 8192)) co_return out;
    auto [ec, n] = co_await s.async_read_some(buf.prepare(2048), useAwait);
    if (ec) {
      // A connection that began a head and did not finish it in time.
      if (ec == beast::error::timeout && buf.size() > 0) limitHits::global().fired("front-head-time");
      co_return headStart{};
    }
    buf.commit(n);
  }
}

// One request, or nothing when the connection cannot carry more (a
// malformed or too large one has been answered). Its own coroutine, so the
// parser is gone before the request is handled: a long-poll waits without it.
template <class Stream>
awaitable<std::optional<httpRequest>> readRequest(Stream& s, beast::tcp_stream& low, beast::flat_buffer& buf,
                                                  const connShared& p, Clock::time_point headEnd) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  parser.header_limit(16 * 1024);
  // One deadline for the whole head, however it trickles in.
  low.expires_at(headEnd);
  auto [hec, hn] = co_await http::async_read_header(s, buf, parser, useAwait);
  (void)hn;
  if (!hec && !parser.is_done()) {
    low.expires_after(p.t.body);
    auto [bec, bn] = co_await http::async_read(s, buf, parser, useAwait);
    (void)bn;
    hec = bec;
  }
  if (hec) {
    if (hec == beast::error::timeout && (buf.size() > 0 || parser.got_some()))
      limitHits::global().fired(parser.is_header_done() ? "front-body-time" : "front-head-time");
    if (quietEnd(hec)) co_return std::nullopt;
    // The answer a client can act on; the connection cannot carry more.
    auto st = hec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request;
    auto r = errorAnswer(st, st == http::status::payload_too_large ? "The request is too large." : "Bad request.",
                         httpRequest{});
    r.keep_alive(false);
    low.expires_after(p.t.body);
    co_await http::async_write(s, r, useAwait);
    co_return std::nullopt;
  }
  // A request waiting for its answer (a long-poll, a relay) keeps no read buffer.
  if (buf.size() == 0) buf.shrink_to_fit();
  co_return parser.release();
}

// Handles one request and writes its answer; false when the connection
// ends with it. Its own coroutine, so a connection between requests (or
// handed to a service) holds no answer.
template <class Stream>
awaitable<bool> answer(Stream& s, beast::tcp_stream& low, connShared& p, const httpRequest& req,
                       const std::string& peer) {
  p.inflight++;
  httpReply r;
  try {
    r = co_await (*p.handler)(req, peer);
  } catch (const std::exception& e) {
    logrf("request-error", "request {}: {}", std::string(req.target().substr(0, req.target().find('?'))), e.what());
    r = errorAnswer(http::status::service_unavailable, "The Yarvo server has a problem. Try again later.", req);
  }
  bool keep = req.keep_alive() && r.keep_alive() && !p.stopping;
  r.keep_alive(keep);
  low.expires_after(p.t.body);
  auto [wec, wn] = co_await http::async_write(s, r, useAwait);
  (void)wn;
  p.inflight--;
  co_return !wec && keep;
}

template <class Stream>
awaitable<void> serveConn(Stream& s, beast::tcp_stream& low, std::shared_ptr<connShared> p, std::string peer,
                          connNote note) {
  beast::flat_buffer buf;
  // The first head has been awaited since the accept (the entry's start),
  // however late this coroutine began: that is the order the bound closes in.
  for (bool first = true;; first = false) {
    if (p->stopping) break;
    if (!first) note.waitingHead();
    auto headEnd = Clock::now() + p->t.header;
    // A browser may send a raw service's request on a connection it opened
    // for another of ours: each request line is looked at.
    if (p->raw) {
      auto start = co_await nextTarget(s, low, buf, headEnd, p->raw->byHost);
      if (!start.target.empty() && p->raw->wants(start.target, start.host)) {
        low.expires_never();
        std::string early(static_cast<const char*>(buf.data().data()), buf.size());
        co_await takeRaw(s, *p->raw, std::move(early), std::move(peer), note);
        co_return;
      }
    }
    httpRequest req;
    if (auto got = co_await readRequest(s, low, buf, *p, headEnd)) req = std::move(*got);
    else break;
    note.busy();
    if (p->ws && beast::websocket::is_upgrade(req) && p->ws->wants(req)) {
      // From here the service keeps its own time-outs (pings).
      low.expires_never();
      co_await takeOver(s, *p->ws, req, peer);
      co_return;
    }
    if (!co_await answer(s, low, *p, req, peer)) break;
  }
}

// A connection's place in the registry, for as long as its stream lives
// (declared after the stream, so it leaves first).
struct registered {
  std::shared_ptr<connShared> p;
  std::shared_ptr<connNote::entry> e;
  registered(std::shared_ptr<connShared> sh, std::shared_ptr<connNote::entry> en, beast::tcp_stream& low)
      : p(std::move(sh)), e(std::move(en)) {
    e->close = [&low] { low.close(); };
  }
  ~registered() {
    e->close = nullptr;
    std::lock_guard lk(p->mu);
    if (e->closing) p->closing--;
    p->conns.erase(e);
  }
};

awaitable<void> plainConn(tcp::socket sock, std::shared_ptr<connShared> p, std::string peer,
                          std::shared_ptr<connNote::entry> e) {
  beast::tcp_stream s(std::move(sock));
  registered reg(p, e, s);
  co_await serveConn(s, s, p, std::move(peer), connNote(e));
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
}

awaitable<void> tlsConn(tcp::socket sock, std::shared_ptr<connShared> p, std::string peer,
                        std::shared_ptr<connNote::entry> e) {
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *p->tls);
  auto& low = beast::get_lowest_layer(s);
  registered reg(p, e, low);
  low.expires_after(p->t.tls);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, useAwait);
  if (hec) co_return;
  co_await serveConn(s, low, p, std::move(peer), connNote(e));
  low.expires_after(p->t.tls);
  co_await s.async_shutdown(useAwait);
}

// Asks the k connections that have waited longest for a head to close;
// how many were asked. Called when the bound is reached, so a scan of the
// registry is rare; several go at once so a flood does not scan at each accept.
std::size_t closeOldestHeads(connShared& c, std::size_t k) {
  std::vector<std::pair<std::int64_t, std::shared_ptr<connNote::entry>>> heads;
  {
    std::lock_guard lk(c.mu);
    for (const auto& e : c.conns) {
      auto t = e->since.load();
      if (!e->closing && t != kBusy) heads.emplace_back(t, e);
    }
    k = std::min(k, heads.size());
    std::partial_sort(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(k), heads.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < k; ++i) heads[i].second->closing = true;
    c.closing += k;
  }
  for (std::size_t i = 0; i < k; ++i) {
    auto e = heads[i].second;
    asio::post(e->ex, [e] {
      if (e->close) e->close();
    });
  }
  return k;
}

// Whether a new connection may be served: at the bound the oldest
// unfinished heads make room; when nothing can, the new one is refused.
bool roomForOne(connShared& c) {
  {
    std::lock_guard lk(c.mu);
    if (c.conns.size() - c.closing < c.bound) return true;
  }
  if (auto k = closeOldestHeads(c, std::max<std::size_t>(1, c.bound / 64)); k > 0) {
    limitHits::global().fired("front-conns-closed", k);
    logrf("front-bound", "connections: {} open, the bound; closed those waiting longest for a head", c.bound);
    return true;
  }
  limitHits::global().fired("front-conns-refused");
  logrf("front-bound", "connections: {} open, the bound, and none waiting for a head; refused one", c.bound);
  return false;
}

awaitable<void> acceptLoop(std::shared_ptr<front::impl> p) {
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    auto [ec, sock] = co_await p->acc.async_accept(p->pool.next(), useAwait);
    if (ec) {
      if (p->c->stopping || !p->acc.is_open()) co_return;
      // Out of descriptors the listener stays readable: without a pause
      // this would spin and fill the log. Unfinished heads make room.
      bool noFiles = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (noFiles) {
        limitHits::global().fired("front-descriptors");
        if (auto k = closeOldestHeads(*p->c, std::max<std::size_t>(1, p->c->bound / 64)); k > 0)
          limitHits::global().fired("front-conns-closed", k);
      }
      logrf("accept", "accept: {}", ec.message());
      co_await sleepFor(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(10);
    if (!roomForOne(*p->c)) continue;  // sock closes here
    error_code pec;
    auto ep = sock.remote_endpoint(pec);
    if (pec) continue;
    std::string peer = ep.address().is_v4() || !ep.address().to_v6().is_v4_mapped()
                           ? ep.address().to_string()
                           : asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()).to_string();
    auto ex = sock.get_executor();
    auto e = std::make_shared<connNote::entry>(ex);
    {
      std::lock_guard lk(p->c->mu);
      p->c->conns.insert(e);
    }
    if (p->c->tls) spawnDetached(ex, tlsConn(std::move(sock), p->c, std::move(peer), e));
    else spawnDetached(ex, plainConn(std::move(sock), p->c, std::move(peer), e));
  }
}

}  // namespace

Result<std::shared_ptr<front>> front::listen(ioPool& pool, const std::string& hostPort, const tlsFiles& tls,
                                             frontTiming t, frontBounds b) {
  using R = Result<std::shared_ptr<front>>;
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return R{nullptr, Error::of("listen " + hostPort + ": missing port")};
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return R{nullptr, Error::of("listen " + hostPort + ": " + ec.message())};
  std::string portText = hostPort.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(portText) > 65535)
    return R{nullptr, Error::of("listen " + hostPort + ": invalid port")};
  auto p = std::make_shared<impl>(pool, t);
  p->c->bound = connectionBound(b);
  if (!tls.cert.empty() || !tls.key.empty()) {
    auto& ctx = p->c->tls;
    ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(tls.cert, ec);
    if (ec) return R{nullptr, Error::of("tls certificate " + tls.cert + ": " + ec.message())};
    ctx->use_private_key_file(tls.key, ssl::context::pem, ec);
    if (ec) return R{nullptr, Error::of("tls key " + tls.key + ": " + ec.message())};
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoul(portText)));
  p->acc.open(ep.protocol(), ec);
  if (!ec) p->acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) p->acc.bind(ep, ec);
  if (!ec) p->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return R{nullptr, Error::of("listen " + hostPort + ": " + ec.message())};
  auto bound = p->acc.local_endpoint(ec);
  p->port = bound.port();
  p->addr = (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) + ":" +
            std::to_string(p->port);
  return R{std::shared_ptr<front>(new front(std::move(p))), Error::none()};
}

front::~front() { stop(); }
std::size_t front::connections() const {
  std::lock_guard lk(p_->c->mu);
  return p_->c->conns.size();
}
std::size_t front::bound() const { return p_->c->bound; }
const std::string& front::address() const { return p_->addr; }
unsigned short front::port() const { return p_->port; }

void front::serve(httpHandler h, wsHandler ws, rawHandler raw) {
  p_->c->handler = std::make_shared<const httpHandler>(std::move(h));
  if (ws.wants) p_->c->ws = std::make_shared<const wsHandler>(std::move(ws));
  if (raw.wants) p_->c->raw = std::make_shared<const rawHandler>(std::move(raw));
  spawnDetached(p_->acc.get_executor(), acceptLoop(p_));
}

void front::stop() {
  if (p_->c->stopping.exchange(true)) return;
  asio::post(p_->acc.get_executor(), [p = p_] {
    error_code ec;
    p->acc.close(ec);
  });
}

bool front::drain(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (p_->c->inflight.load() > 0) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace yarvo::server
