#pragma once
// A yarvo-server front with only the relay on it, a stand-in PC (our yamux
// in the server role over a real WebSocket registration) that answers each
// request with the head it received, and a phone that speaks raw HTTP.
#include <atomic>
#include <functional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "helpers.h"
#include "server/relay_limits.h"
#include "server/relay_service.h"
#include "yamux/ws_stream.h"
#include "yamux/yamux.h"

namespace yarvo::test {

namespace ws = boost::beast::websocket;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline const std::string kRoomA = "abcdefghijklmnopqrstuvwx27";
inline const std::string kRoomB = "bbcdefghijklmnopqrstuvwx27";

struct relayLab {
  std::string dir = tempDir("relay");
  ioPool pool{2};
  std::shared_ptr<srv::Store> store;
  std::shared_ptr<srv::front> fr;
  std::shared_ptr<srv::relayService> relay;
  IoFixture io;

  // roomDomain: rooms at http://ROOM.localhost:PORT/ of this front.
  explicit relayLab(srv::relayConfig c = {}, srv::tlsFiles tls = {}, bool roomDomain = false) {
    auto s = srv::openStore("sqlite:" + dir + "/db");
    if (s.err) throw std::runtime_error(s.err.message());
    store = std::move(s.value);
    auto f = srv::front::listen(pool, "127.0.0.1:0", tls);
    if (f.err) throw std::runtime_error(f.err.message());
    fr = f.value;
    if (roomDomain) c.origin = {"localhost:" + std::to_string(fr->port()), "http"};
    if (c.keys.empty()) c.keys = {"key-one", "key-two"};
    relay = std::make_shared<srv::relayService>(c, store);
    fr->serve([](const srv::httpRequest& req, std::string) -> awaitable<srv::httpReply> {
      co_return srv::errorAnswer(http::status::not_found, "There is nothing at this address.", req);
    }, relay->host(), relay->phones());
  }
  ~relayLab() {
    relay->stop();
    fr->stop();
    relay->drain(std::chrono::seconds(10));
    pool.stop();
    pool.wait();
    store->close();
    std::filesystem::remove_all(dir);
  }
  // An account with a live token.
  std::string token(const std::string& sub) {
    auto a = store->upsertAccount("https://issuer.example", sub, sub + "@example.com", sub, 1);
    std::string t = "token-" + sub;
    store->putToken(srv::sha256Hex(t), a.value.id, "pc", 1);
    return t;
  }
};

// Every byte the PC has received, over all its streams.
struct pcBytes {
  std::mutex mu;
  std::string all;
  std::string text() {
    std::lock_guard lk(mu);
    return all;
  }
  void clear() {
    std::lock_guard lk(mu);
    all.clear();
  }
};

struct fakePC {
  int status = 0;  // 101 once registered, else the relay's answer
  std::string body, publicURL;  // the refusal's body; the 101's X-Yarvo-Public-URL
  std::shared_ptr<yamux::session> sess;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<pcBytes> seen = std::make_shared<pcBytes>();
};

// Answers each request with 200 and the head (and body) as it arrived; an
// upgrade request with 101, then echoes the bytes back.
inline awaitable<void> echoStream(StreamPtr s, std::shared_ptr<pcBytes> seen) {
  std::string buf;
  char tmp[4096];
  auto fill = [seen](StreamPtr& s, std::string& buf, char* tmp) -> awaitable<bool> {
    auto r = co_await s->readSome(asio::buffer(tmp, 4096));
    if (r.err) co_return false;
    buf.append(tmp, r.value);
    std::lock_guard lk(seen->mu);
    seen->all.append(tmp, r.value);
    co_return true;
  };
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!co_await fill(s, buf, tmp)) co_return s->close();
    std::string head = buf.substr(0, end + 4), body;
    buf.erase(0, end + 4);
    if (head.rfind("GET /slow ", 0) == 0) {  // ten bytes, 100 ms apart
      std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
      if (co_await s->writeAll(asio::buffer(h))) co_return;
      for (int i = 0; i < 10; ++i) {
        co_await sleepFor(std::chrono::milliseconds(100));
        if (co_await s->writeAll(asio::buffer("s", 1))) co_return;
      }
      continue;
    }
    if (head.find("Upgrade: websocket") != std::string::npos) {
      std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      if (co_await s->writeAll(asio::buffer(ok))) co_return;
      for (;;) {
        if (!buf.empty() && co_await s->writeAll(asio::buffer(buf))) co_return;
        buf.clear();
        if (!co_await fill(s, buf, tmp)) co_return s->close();
      }
    }
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      std::size_t n = std::stoul(head.substr(at + 16));
      while (buf.size() < n)
        if (!co_await fill(s, buf, tmp)) co_return s->close();
      body = buf.substr(0, n);
      buf.erase(0, n);
    } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while ((end = buf.find("\r\n0\r\n\r\n")) == std::string::npos)
        if (!co_await fill(s, buf, tmp)) co_return s->close();
      body = buf.substr(0, end + 7);
      buf.erase(0, end + 7);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size() + body.size()) + "\r\n\r\n" +
                      head + body;
    if (co_await s->writeAll(asio::buffer(out))) co_return;
  }
}

using pcServe = std::function<awaitable<void>(StreamPtr)>;

inline awaitable<void> acceptLoop(std::shared_ptr<yamux::session> sess, std::shared_ptr<std::atomic<int>> n,
                                  std::shared_ptr<pcBytes> seen, pcServe serve) {
  for (;;) {
    auto r = co_await sess->accept();
    if (r.err) co_return;
    ++*n;
    spawnDetached(co_await asio::this_coro::executor, serve ? serve(r.value) : echoStream(r.value, seen));
  }
}

// The PC's registration; over TLS when ctx is given. Each stream is served
// by `serve` (echoStream unless given).
inline awaitable<fakePC> registerPC(unsigned short port, std::string room,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    asio::ssl::context* ctx = nullptr, pcServe serve = {}) {
  auto ex = co_await asio::this_coro::executor;
  fakePC pc;
  auto dial = [](auto w, unsigned short port, std::string room, auto headers, fakePC& pc) -> awaitable<StreamPtr> {
    auto& low = beast::get_lowest_layer(*w);
    low.expires_after(std::chrono::seconds(10));
    auto [cec] = co_await low.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), useAwait);
    if (cec) co_return nullptr;
    if constexpr (!std::is_same_v<decltype(w), std::shared_ptr<wsOwnPlain>>) {
      auto [tec] = co_await w->next_layer().async_handshake(asio::ssl::stream_base::client, useAwait);
      if (tec) co_return nullptr;
    }
    w->set_option(ws::stream_base::decorator([headers](ws::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    ws::response_type res;
    auto [hec] = co_await w->async_handshake(res, "127.0.0.1:" + std::to_string(port), "/r/host/" + room, useAwait);
    pc.status = static_cast<int>(res.result_int());
    pc.body = res.body();
    pc.publicURL = std::string(res["X-Yarvo-Public-URL"]);
    if (hec) co_return nullptr;
    low.expires_never();
    co_return wsByteStream(w, "relay", 0);
  };
  StreamPtr bs = ctx ? co_await dial(std::make_shared<wsOwnTLS>(ex, *ctx), port, room, headers, pc)
                     : co_await dial(std::make_shared<wsOwnPlain>(ex), port, room, headers, pc);
  if (!bs) co_return pc;
  pc.sess = yamux::session::start(bs, yamux::config{});
  spawnDetached(ex, acceptLoop(pc.sess, pc.accepted, pc.seen, serve));
  co_return pc;
}

// A phone's connection: raw bytes out, parsed answers in.
struct phone {
  beast::tcp_stream s;
  beast::flat_buffer buf;
  explicit phone(Executor ex) : s(ex) {}
};

// from: the local address to dial from (any of 127.0.0.0/8 works on Linux).
inline awaitable<bool> phoneDial(phone& p, unsigned short port, const std::string& from = "") {
  p.s.expires_after(std::chrono::seconds(10));
  if (!from.empty()) {
    error_code bec;
    p.s.socket().open(tcp::v4(), bec);
    if (!bec) p.s.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0), bec);
    if (bec) co_return false;
  }
  auto [ec] = co_await p.s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), useAwait);
  co_return !ec;
}
inline awaitable<bool> phoneSend(phone& p, std::string raw) {
  p.s.expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await asio::async_write(p.s, asio::buffer(raw), useAwait);
  co_return !ec;
}
// The next answer; status 0 when the connection ended instead.
inline awaitable<http::response<http::string_body>> phoneRead(phone& p) {
  http::response<http::string_body> res;
  p.s.expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await http::async_read(p.s, p.buf, res, useAwait);
  if (ec) res.result(0);
  co_return res;
}

}  // namespace yarvo::test
