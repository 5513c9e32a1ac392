// The public side of the relay: one phone TCP connection becomes one yamux
// stream to the room's PC. Every request head on it is read and rewritten
// (the room's prefix off, our X-Yarvo-Client on); bodies are framed by us
// so the next head is found for certain; after an upgrade bytes pass as
// they are. Answers travel back read and rewritten (server/relay_answer.h).
#include <charconv>

#include <nlohmann/json.hpp>

#include "codec/addr_group.h"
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
  connNote note;
  std::string group;  // the phone's address group, for log lines
  bodyClock clock{st->c.t.bodyGap, st->c.t.rateUnit, st->c.limits.bodyFree, st->c.limits.bodyRate};

  beast::tcp_stream& low() { return beast::get_lowest_layer(s); }

  // Reads more from the phone into buf, by the deadline (max: none). When
  // the deadline passes, `rule` is the limit that fired (none: a quiet end).
  awaitable<bool> more(Clock::time_point deadline, const char* rule) {
    // The PC has ended this connection: what the phone sends next goes nowhere.
    if (pumpDone && pumpDone->fired()) co_return false;
    char tmp[16 * 1024];
    if (deadline == Clock::time_point::max()) low().expires_never();
    else low().expires_at(deadline);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), useAwait);
    if (ec) {
      if (ec == beast::error::timeout && rule) {
        limitHits::global().fired(rule);
        logrf(rule, "relay: {} ended a phone connection from {}", rule, group);
      }
      co_return false;
    }
    buf.append(tmp, n);
    co_return true;
  }
  // Waits for the first byte of the next head, up to `idle` after the last
  // byte either way: an answer still on its way to the phone (a long
  // download) keeps the connection, a beast time-out here would cut it.
  awaitable<bool> idleWait(std::chrono::milliseconds idle) {
    if (pumpDone && pumpDone->fired()) co_return false;
    struct watch {
      asio::steady_timer t;
      bool over = false, expired = false;
      explicit watch(Executor ex) : t(std::move(ex)) {}
    };
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<watch>(ex);
    auto& stream = low();
    spawnDetached(ex, [](std::shared_ptr<watch> w, connNote note, std::chrono::milliseconds idle,
                         beast::tcp_stream& stream) -> awaitable<void> {
      for (;;) {
        w->t.expires_at(note.headSince() + idle);
        co_await w->t.async_wait(useAwait);
        if (w->over) co_return;  // the wait has ended: the stream may be gone
        if (Clock::now() >= note.headSince() + idle) {
          w->expired = true;
          stream.cancel();
          co_return;
        }
      }
    }(w, note, idle, stream));
    char tmp[16 * 1024];
    low().expires_never();
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), useAwait);
    w->over = true;
    w->t.cancel();
    if (ec || w->expired) co_return false;
    buf.append(tmp, n);
    co_return true;
  }
  // More of a request body, by the body's rules.
  awaitable<bool> bodyMore() {
    auto now = Clock::now();
    auto [deadline, rule] = clock.deadline(now);
    co_return co_await more(deadline, rule);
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
  // Body bytes to the PC: a PC slow to take them is not the phone's delay.
  awaitable<bool> bodyToPC(std::string_view data) {
    auto t0 = Clock::now();
    clock.count(data.size(), t0);
    bool ok = co_await toPC(data);
    clock.pausedFor(Clock::now() - t0);
    co_return ok;
  }
  // Passes n body bytes on, from buf first.
  awaitable<bool> copyBody(std::uint64_t n) {
    while (n > 0) {
      if (buf.empty() && !co_await bodyMore()) co_return false;
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
      if (!co_await bodyToPC(std::string_view(buf).substr(0, k))) co_return false;
      buf.erase(0, k);
      n -= k;
    }
    co_return true;
  }
  // One CRLF-ended line of a chunked body, without its CRLF; not passed on.
  awaitable<std::optional<std::string>> line() {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > 4096 || !co_await bodyMore()) co_return std::nullopt;
    }
    std::string l = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    co_return l;
  }
  // A chunked body reaches the PC in one plain form, so its parser cannot
  // read it otherwise than we did: sizes in hex alone, the data's CRLF
  // checked, no extensions and no trailers.
  awaitable<bool> copyChunked() {
    for (;;) {
      auto l = co_await line();
      if (!l) co_return false;
      auto n = chunkSize(*l);
      if (!n) co_return false;
      if (!co_await bodyToPC(fmt::format("{:x}\r\n", *n))) co_return false;
      if (*n == 0) break;
      if (!co_await copyBody(*n)) co_return false;
      while (buf.size() < 2)
        if (!co_await bodyMore()) co_return false;
      if (buf.compare(0, 2, "\r\n") != 0) co_return false;
      buf.erase(0, 2);
      if (!co_await bodyToPC("\r\n")) co_return false;
    }
    std::size_t trailers = 0;
    for (;;) {  // trailers up to the blank line, read by the head rules and dropped
      auto l = co_await line();
      if (!l || !cleanLine(*l)) co_return false;
      trailers += l->size() + 2;
      if (trailers > st->c.limits.headMax) co_return false;
      if (l->empty()) break;
    }
    co_return co_await bodyToPC("\r\n");
  }
};

// A stream counted in its room's limits for as long as the connection has it.
struct heldStream {
  stPtr st;
  streamTicket t;
  ~heldStream() { st->streams.give(t); }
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
                         std::chrono::milliseconds limit, connNote note) {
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
    note.active();  // an answer still on its way is no idle connection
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
awaitable<void> servePhone(stPtr st, S& s, std::string early, std::string peer, connNote note) {
  relayService::state::liveGuard live(*st);
  bool fromFront = std::any_of(st->c.trusted.begin(), st->c.trusted.end(), [&](const cidr& c) { return c.contains(peer); });
  // Behind a TLS front every phone shares its address: the front limits.
  std::string group = addressGroup(peer);
  connSlot slot(st, group, !fromFront);
  phoneConn<S> c{st, s, std::move(early), nullptr, nullptr, note, group};
  if (!slot.held) {
    limitHits::global().fired("relay-address-conns");
    logrf("relay-address-conns", "relay: too many phone connections from {}", group);
    co_await c.toPhone(jsonError(429, "Too Many Requests", "Too many connections from this address."));
    co_return;
  }
  const std::string prefix = st->c.prefix + "/p/";
  std::string room;
  auto watch = std::make_shared<answerWatch>();
  heldStream held{st, {}};
  // The first head began in the front; its time counts.
  Clock::time_point headStart = note.headSince();
  for (bool first = true;; first = false) {
    if (!first) {
      note.waitingHead();
      if (c.buf.empty() && !co_await c.idleWait(st->c.t.idle)) goto done;
      headStart = Clock::now();
    }
    std::size_t end;
    while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
      if (c.buf.size() > st->c.limits.headMax) {
        co_await c.toPhone(jsonError(431, "Request Header Fields Too Large", "The request is too large."));
        goto done;
      }
      // One deadline for the whole head, however slowly it comes.
      if (!co_await c.more(headStart + st->c.t.head, "relay-head-time")) goto done;
    }
    note.busy();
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
        if (!sess) {
          co_await c.toPhone(unreachable());
          goto done;
        }
        held.t = st->streams.take(st->c.limits, h.room, addressGroup(h.client), addressBlock(h.client), h.credential);
        if (held.t.refused.empty() && sess->streams() >= st->c.limits.streamsPerRoom) {
          st->streams.give(held.t);  // the PC's backlog is full all the same
          held.t = streamTicket{};
          held.t.refused = "relay-room-streams";
        }
        if (!held.t.refused.empty()) {
          limitHits::global().fired(held.t.refused);
          logrf(held.t.refused, "relay: {} refused a phone connection from {}", held.t.refused,
                addressGroup(h.client));
          if (held.t.refused == "relay-room-streams") co_await c.toPhone(unreachable());
          else
            co_await c.toPhone(
                jsonError(429, "Too Many Requests", "Too many connections to this PC from this address."));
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
        spawnDetached(co_await asio::this_coro::executor, pumpDown(c.up, s, watch, c.pumpDone, st->c.t.body, note));
      }
      if (h.upgrade) {
        watch->waiting = true;
        watch->decided = std::make_shared<Signal>(co_await asio::this_coro::executor);
      }
      // A phone that only sends and never reads gets no further.
      if (watch->answers.pending() >= kPendingMax) goto done;
      watch->answers.asked(std::string_view(h.head).substr(0, h.head.find(' ')), h.upgrade);
      if (!co_await c.toPC(h.head)) goto done;
      c.clock.begin(Clock::now());
      bool ok = h.chunked ? co_await c.copyChunked() : co_await c.copyBody(h.contentLength);
      if (!ok) goto done;
      if (h.upgrade) {
        if (c.pumpDone->fired() || !co_await sleepOr(st->c.t.body, *watch->decided) || watch->verdict != 1)
          goto done;
        // From here the bytes are the upgraded protocol's, kept alive by
        // the PC's pings; we no longer read heads on this connection, and
        // a quiet one (a phone that only watches) is no slow body.
        c.low().expires_never();
        for (;;) {
          if (!co_await c.toPC(c.buf)) goto done;
          c.buf.clear();
          if (!co_await c.more(Clock::time_point::max(), nullptr)) goto done;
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

template awaitable<void> servePhone(stPtr, beast::tcp_stream&, std::string, std::string, connNote);
template awaitable<void> servePhone(stPtr, beast::ssl_stream<beast::tcp_stream>&, std::string, std::string, connNote);

}  // namespace yarvo::server
