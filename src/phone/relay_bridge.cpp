// The handler reads and writes a beast::tcp_stream, so each relayed stream
// is joined to one end of a loopback TCP pair and the handler gets the other
// end, exactly as a connection of the port would arrive. The bytes leaving
// towards the phone are watched for a "/pws" upgrade: on a quiet screen the
// relay would cut the connection for idleness, so a WebSocket ping goes
// into the gaps between frames.
#include "phone/relay_bridge.h"

#include "log/log.h"
#include "phone/phone.h"
#include "phone/relay_link.h"
#include "yamux/yamux.h"

namespace yarvo {

namespace {

using asio::ip::tcp;

std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// What the downstream pump knows about the bytes towards the phone.
struct wsWatch {
  bool asked = false;  // the handler serves a "/pws" upgrade
  bool frames = false; // past the 101 answer: WebSocket frames follow
  std::string head;    // the answer's head while looking for it
  std::uint8_t hdr[14];
  std::size_t hdrHave = 0;
  std::uint64_t payloadLeft = 0;
  Clock::time_point last = Clock::now();

  bool atBoundary() const { return frames && hdrHave == 0 && payloadLeft == 0; }
  static std::size_t hdrLen(const std::uint8_t* h, std::size_t have) {
    if (have < 2) return 2;
    std::size_t n = 2 + ((h[1] & 0x7f) == 126 ? 2 : (h[1] & 0x7f) == 127 ? 8 : 0);
    return n + ((h[1] & 0x80) ? 4 : 0);
  }
  void see(const char* p, std::size_t n) {
    last = Clock::now();
    if (!frames) {
      if (!asked) return;
      head.append(p, n);
      auto at = head.find("HTTP/1.1 101 ");
      if (at == std::string::npos) {
        if (head.size() > 16) head.erase(0, head.size() - 16);
        return;
      }
      auto end = head.find("\r\n\r\n", at);
      if (end == std::string::npos) return;
      frames = true;
      std::string rest = head.substr(end + 4);
      head.clear();
      seeFrames(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
      return;
    }
    seeFrames(reinterpret_cast<const std::uint8_t*>(p), n);
  }
  void seeFrames(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (payloadLeft > 0) {
        auto m = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft, n));
        payloadLeft -= m;
        p += m;
        n -= m;
        continue;
      }
      hdr[hdrHave++] = *p++;
      --n;
      if (hdrHave < hdrLen(hdr, hdrHave)) continue;
      std::uint64_t len = hdr[1] & 0x7f;
      if (len == 126) len = std::uint64_t(hdr[2]) << 8 | hdr[3];
      if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | hdr[2 + i];
      }
      payloadLeft = len;
      hdrHave = 0;
    }
  }
};

struct bridge {
  explicit bridge(Executor ex) : toPhone(ex, 1), downDone(ex) { toPhone.trySend(1); }
  Channel<char> toPhone;  // a token: whoever holds it writes towards the phone
  Signal downDone;
  wsWatch watch;
};

// Phone -> handler.
awaitable<void> upstream(StreamPtr st, std::shared_ptr<tcp::socket> a) {
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await st->readSome(asio::buffer(buf));
    if (!r.ok()) {
      error_code ec;
      if (r.err.is(errKind::eof))
        a->shutdown(tcp::socket::shutdown_send, ec);
      else
        a->close(ec);
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(*a, asio::buffer(buf.data(), r.value), useAwait);
    if (ec) {
      yamux::reset(*st);
      co_return;
    }
  }
}

// Handler -> phone.
awaitable<void> downstream(StreamPtr st, std::shared_ptr<tcp::socket> a, std::shared_ptr<bridge> br) {
  struct fireAtEnd {
    Signal& s;
    ~fireAtEnd() { s.fire(); }
  } atEnd{br->downDone};
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await a->async_read_some(asio::buffer(buf), useAwait);
    if (ec) {
      if (ec == asio::error::eof)
        st->close();
      else
        yamux::reset(*st);
      co_return;
    }
    co_await br->toPhone.receive();
    br->watch.see(buf.data(), n);
    auto err = co_await st->writeAll(asio::buffer(buf.data(), n));
    br->toPhone.trySend(1);
    if (err) {
      error_code e2;
      a->close(e2);
      co_return;
    }
  }
}

awaitable<void> pinger(StreamPtr st, std::shared_ptr<bridge> br, std::chrono::milliseconds every, std::shared_ptr<Signal> done) {
  for (;;) {
    if (co_await sleepOr(every / 4, *done)) co_return;
    if (!br->watch.frames || Clock::now() - br->watch.last < every) continue;
    co_await br->toPhone.receive();
    bool send = br->watch.atBoundary() && Clock::now() - br->watch.last >= every;
    if (send) br->watch.last = Clock::now();
    Error err;
    if (send) err = co_await st->writeAll(asio::buffer("\x89\x00", 2));
    br->toPhone.trySend(1);
    if (err) co_return;
  }
}

}  // namespace

std::string relayRemote(std::string_view clientHeader) {
  std::string t = trimmed(clientHeader);
  error_code ec;
  auto a = asio::ip::make_address(t, ec);
  if (ec || t.find('%') != std::string::npos) return "relay:0";
  if (a.is_v6()) return "[" + a.to_string() + "]:0";
  return a.to_string() + ":0";
}

awaitable<void> serveRelayed(std::weak_ptr<phoneMode> w, StreamPtr st, relayTiming rt) {
  auto ex = co_await asio::this_coro::executor;
  // The loopback pair. The accepted end must be ours: another local
  // program could race a connection in and pose as a phone.
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto a = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await a->async_connect(acc.local_endpoint(), useAwait);
  tcp::socket b(ex);
  error_code aec;
  if (!cec) std::tie(aec, b) = co_await acc.async_accept(useAwait);
  error_code ec;
  if (cec || aec || b.remote_endpoint(ec) != a->local_endpoint(ec)) {
    logf("phone relay: no loopback pair for a relayed connection");
    yamux::reset(*st);
    co_return;
  }
  acc.close(ec);
  a->set_option(tcp::no_delay(true), ec);
  b.set_option(tcp::no_delay(true), ec);
  auto br = std::make_shared<bridge>(ex);
  auto done = std::make_shared<Signal>(ex);
  spawnDetached(ex, upstream(st, a));
  spawnDetached(ex, downstream(st, a, br));
  spawnDetached(ex, pinger(st, br, rt.wsPing, done));

  beast::tcp_stream stream(std::move(b));
  beast::flat_buffer buffer;
  for (;;) {
    headerParser parser;
    parser.body_limit(boost::none);
    stream.expires_after(rt.header);
    auto [hec, n] = co_await http::async_read_header(stream, buffer, parser, useAwait);
    (void)n;
    if (hec) break;
    stream.expires_never();
    auto& req = parser.get();
    std::string remote = relayRemote(req["X-Yarvo-Client"]);
    req.erase("X-Yarvo-Client");
    if (req.target().starts_with("/pws")) br->watch.asked = true;
    auto pm = w.lock();
    if (!pm) break;
    bool keep = false;
    try {
      keep = co_await pm->handle(phoneReq{stream, buffer, parser, remote, [] {}, true});
    } catch (const std::exception& e) {
      logf("phone relay request: {}", e.what());
    }
    if (!keep) break;
  }
  // The handler's last bytes still go out: a half close, then the pump
  // ends the stream with FIN once they are through.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  done->fire();
  // Closing with the phone's unread bytes would reset the pair and could
  // drop the answer still on its way: the socket goes once it is through.
  co_await sleepOr(rt.header, br->downDone);
}

}  // namespace yarvo
