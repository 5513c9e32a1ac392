// The public side of the relay: one phone TCP connection becomes one yamux
// stream to the room's PC. Every request head on it is read and rewritten
// (the room's prefix off, our X-Yarvo-Client on); bodies are framed by us
// so the next head is found for certain; after an upgrade bytes pass as
// they are. Answers travel back read and rewritten (server/relay_answer.h).
#include <charconv>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "server/relay_answer.h"
#include "server/relay_head.h"
#include "server/relay_state.h"

namespace yarvo::server {

namespace {

using stPtr = std::shared_ptr<relayService::state>;

// Requests passed on whose answers have not come yet.
constexpr std::size_t kPendingMax = 256;

std::string plainAnswer(int status, std::string_view reason, std::string_view type, const std::string& body,
                        std::string_view extra = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += "Content-Type: " + std::string(type) + "\r\nCache-Control: no-store\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += std::string(extra) + "Connection: close\r\n\r\n" + body;
  return r;
}

std::string unreachable() {
  return plainAnswer(503, "Service Unavailable", "text/html; charset=utf-8", unreachablePage(),
                     "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; "
                     "style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'\r\n");
}

std::string jsonError(int status, std::string_view reason, const std::string& sentence) {
  return plainAnswer(status, reason, "application/json", nlohmann::json{{"error", sentence}}.dump());
}

// Counts a connection under its address for as long as it lives.
struct connSlot {
  stPtr st;
  std::string addr;
  bool held = false;
  connSlot(stPtr s, std::string a, bool limited) : st(std::move(s)), addr(std::move(a)) {
    std::lock_guard lk(st->mu);
    int& n = st->conns[addr];
    if (limited && n >= st->c.limits.connsPerAddress) {
      if (n == 0) st->conns.erase(addr);
      return;
    }
    n++;
    held = true;
  }
  ~connSlot() {
    if (!held) return;
    std::lock_guard lk(st->mu);
    if (--st->conns[addr] <= 0) st->conns.erase(addr);
  }
};

template <class S>
struct phoneConn {
  stPtr st;
  S& s;
  std::string buf;  // read from the phone, not yet passed on
  StreamPtr up;
  std::shared_ptr<Signal> pumpDone;

  beast::tcp_stream& low() { return beast::get_lowest_layer(s); }

  // Reads more from the phone into buf.
  awaitable<bool> more(std::chrono::milliseconds limit) {
    // The PC has ended this connection: what the phone sends next goes nowhere.
    if (pumpDone && pumpDone->fired()) co_return false;
    char tmp[16 * 1024];
    if (limit.count() > 0) low().expires_after(limit);
    else low().expires_never();
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), useAwait);
    if (ec) co_return false;
    buf.append(tmp, n);
    co_return true;
  }
  // Only while no answer of the PC's may be on its way on the same socket.
  awaitable<bool> toPhone(std::string text) {
    if (up) co_return false;
    low().expires_after(st->c.t.body);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), useAwait);
    co_return !ec;
  }
  awaitable<bool> toPC(std::string_view data) {
    if (data.empty()) co_return true;
    co_return !(co_await up->writeAll(asio::buffer(data.data(), data.size())));
  }
  // Passes n body bytes on, from buf first.
  awaitable<bool> copyBody(std::uint64_t n) {
    while (n > 0) {
      if (buf.empty() && !co_await more(st->c.t.body)) co_return false;
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
      if (!co_await toPC(std::string_view(buf).substr(0, k))) co_return false;
      buf.erase(0, k);
      n -= k;
    }
    co_return true;
  }
  // One CRLF-ended line of a chunked body, passed on with its CRLF.
  awaitable<std::optional<std::string>> line() {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > 4096 || !co_await more(st->c.t.body)) co_return std::nullopt;
    }
    std::string l = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    if (!co_await toPC(l + "\r\n")) co_return std::nullopt;
    co_return l;
  }
  awaitable<bool> copyChunked() {
    for (;;) {
      auto l = co_await line();
      if (!l) co_return false;
      std::string_view sz = std::string_view(*l).substr(0, l->find(';'));
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
      if (ec != std::errc() || p != sz.data() + sz.size() || sz.empty() || sz.size() > 12) co_return false;
      if (n == 0) break;
      if (!co_await copyBody(n + 2)) co_return false;
    }
    for (;;) {  // trailers up to the blank line
      auto l = co_await line();
      if (!l) co_return false;
      if (l->empty()) co_return true;
    }
  }
};

// The PC's answers, read as they go to the phone (server/relay_answer.h).
// Only the PC's "101" turns the connection into a pass-through: were a
// refused upgrade passed through, the phone's next requests would reach the
// PC unread, with an X-Yarvo-Client of its own. Both coroutines of a
// connection run on its one thread.
struct answerWatch {
  pcAnswers answers;
  std::string room;
  bool waiting = false;  // for the answer to an upgrade request
  int verdict = 0;       // 1: "101", -1: anything else
  std::shared_ptr<Signal> decided;
  void look() {
    if (!waiting || verdict || !answers.upgradeAnswer()) return;
    verdict = *answers.upgradeAnswer() == 101 ? 1 : -1;
    decided->fire();
  }
  void end() {
    if (waiting && !verdict) {
      verdict = -1;
      decided->fire();
    }
  }
};

template <class S>
awaitable<void> pumpDown(StreamPtr up, S& s, std::shared_ptr<answerWatch> w, std::shared_ptr<Signal> done,
                         std::chrono::milliseconds limit) {
  std::vector<char> b(32 * 1024);
  std::string out;
  auto& low = beast::get_lowest_layer(s);
  for (;;) {
    auto r = co_await up->readSome(asio::buffer(b));
    if (r.err) break;
    out.clear();
    bool ok = w->answers.feed(std::string_view(b.data(), r.value), out);
    w->look();
    // Set before each write: an upgraded connection's writes wait as long
    // as the phone takes (the PC's pings tell a dead one).
    if (w->answers.upgraded()) low.expires_never();
    else low.expires_after(limit);
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), useAwait);
      if (ec) break;
    }
    if (!ok) {
      logrf("relay-answer", "relay: room {}...: the PC's answer cannot be read ({}), so the phone's connection ends",
            w->room.substr(0, 4), w->answers.why());
      yamux::reset(*up);
      break;
    }
  }
  // The PC is done with this connection: so is the phone.
  w->end();
  low.cancel();
  done->fire();
}

}  // namespace

template <class S>
awaitable<void> servePhone(stPtr st, S& s, std::string early, std::string peer) {
  relayService::state::liveGuard live(*st);
  bool fromFront = std::any_of(st->c.trusted.begin(), st->c.trusted.end(), [&](const cidr& c) { return c.contains(peer); });
  // Behind a TLS front every phone shares its address: the front limits.
  connSlot slot(st, peer, !fromFront);
  phoneConn<S> c{st, s, std::move(early), nullptr, nullptr};
  if (!slot.held) {
    co_await c.toPhone(jsonError(429, "Too Many Requests", "Too many connections from this address."));
    co_return;
  }
  const std::string prefix = st->c.prefix + "/p/";
  std::string room;
  auto watch = std::make_shared<answerWatch>();
  for (;;) {
    std::size_t end;
    while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
      if (c.buf.size() > st->c.limits.headMax) {
        co_await c.toPhone(jsonError(431, "Request Header Fields Too Large", "The request is too large."));
        goto done;
      }
      if (!co_await c.more(st->c.t.idle)) goto done;
    }
    {
      auto h = readPhoneHead(std::string_view(c.buf).substr(0, end + 4), prefix, peer, st->c.trusted, st->c.origin);
      c.buf.erase(0, end + 4);
      if (h.status == 400) {
        co_await c.toPhone(jsonError(400, "Bad Request", h.error));
        goto done;
      }
      if (h.status == 403) {
        co_await c.toPhone(jsonError(403, "Forbidden", h.error));
        goto done;
      }
      if (h.status == 308) {
        co_await c.toPhone(plainAnswer(308, "Permanent Redirect", "text/plain", "", "Location: " + h.location + "\r\n"));
        goto done;
      }
      if (c.up && h.room != room) {
        co_await c.toPhone(jsonError(400, "Bad Request", "One connection serves one room."));
        goto done;
      }
      if (!c.up) {
        std::shared_ptr<yamux::session> sess;
        if (validRoom(h.room)) {
          std::lock_guard lk(st->mu);
          sess = st->roomLocked(h.room);
        }
        if (!sess || sess->streams() >= st->c.limits.streamsPerRoom) {
          co_await c.toPhone(unreachable());
          goto done;
        }
        auto o = co_await sess->open();
        if (o.err) {
          co_await c.toPhone(unreachable());
          goto done;
        }
        c.up = o.value;
        room = h.room;
        watch->room = room;
        if (!h.hostRoom) watch->answers.cookiesUnder(prefix + room);
        c.pumpDone = std::make_shared<Signal>(co_await asio::this_coro::executor);
        spawnDetached(co_await asio::this_coro::executor, pumpDown(c.up, s, watch, c.pumpDone, st->c.t.body));
      }
      if (h.upgrade) {
        watch->waiting = true;
        watch->decided = std::make_shared<Signal>(co_await asio::this_coro::executor);
      }
      // A phone that only sends and never reads gets no further.
      if (watch->answers.pending() >= kPendingMax) goto done;
      watch->answers.asked(std::string_view(h.head).substr(0, h.head.find(' ')), h.upgrade);
      if (!co_await c.toPC(h.head)) goto done;
      bool ok = h.chunked ? co_await c.copyChunked() : co_await c.copyBody(h.contentLength);
      if (!ok) goto done;
      if (h.upgrade) {
        if (c.pumpDone->fired() || !co_await sleepOr(st->c.t.body, *watch->decided) || watch->verdict != 1)
          goto done;
        // From here the bytes are the upgraded protocol's, kept alive by
        // the PC's pings; we no longer read heads on this connection.
        c.low().expires_never();
        for (;;) {
          if (!co_await c.toPC(c.buf)) goto done;
          c.buf.clear();
          if (!co_await c.more(std::chrono::milliseconds(0))) goto done;
        }
      }
      if (!h.keepAlive) goto done;
    }
  }
done:
  if (c.up) {
    c.up->close();  // our FIN; the PC's answer may still be on its way
    if (!co_await sleepOr(st->c.t.body, *c.pumpDone)) {
      yamux::reset(*c.up);
      c.low().cancel();
      co_await c.pumpDone->wait();
    }
  }
}

template awaitable<void> servePhone(stPtr, beast::tcp_stream&, std::string, std::string);
template awaitable<void> servePhone(stPtr, beast::ssl_stream<beast::tcp_stream>&, std::string, std::string);

}  // namespace yarvo::server
