// The packet relay: one WebSocket per node, frames of a 32-byte node key and
// a payload. The source key in what we forward is always the sender's as its
// token proves it; a frame only goes to a node in the sender's peer set.
#include <deque>
#include <thread>

#include "log/log.h"
#include "server/coord_state.h"

namespace yarvo::server {

namespace ws = beast::websocket;
using json = nlohmann::json;

namespace {

// Frames for another instance travel inside a NOTIFY (under 8000 bytes of
// text), so only packets of about a tunnel MTU cross; bigger ones are dropped.
constexpr std::size_t kAcrossMax = 5600;
constexpr std::size_t kFrameMax = 32 + 65535;

}  // namespace

// The frames waiting for one receiver, bounded in count and in bytes. A
// receiver that does not keep up loses the oldest: WireGuard retransmits
// what matters, and memory stays bounded however long it stalls. Senders
// on any thread push; the receiver's writer pops on its own context.
class relayQueue {
 public:
  relayQueue(Executor ex, std::size_t frames, std::size_t bytes) : p_(std::make_shared<inner>(ex, frames, bytes)) {}

  // False when closed.
  bool push(std::string f) {
    auto& p = *p_;
    std::uint64_t dropped = 0;
    bool wake = false;
    {
      std::lock_guard lk(p.mu);
      if (p.closed) return false;
      while (!p.q.empty() && (p.q.size() + 1 > p.maxFrames || p.bytes + f.size() > p.maxBytes)) {
        p.bytes -= p.q.front().size();
        p.q.pop_front();
        ++dropped;
      }
      if (f.size() > p.maxBytes) {
        ++dropped;
      } else {
        p.bytes += f.size();
        p.q.push_back(std::move(f));
        p.peak = std::max(p.peak, p.bytes);
      }
      p.dropped += dropped;
      wake = std::exchange(p.waiting, false);
    }
    if (dropped) limitHits::global().fired("relay-queue", dropped);
    if (wake) wakeUp();
    return true;
  }
  // The next frame, or nullopt once closed. On the queue's context only.
  awaitable<std::optional<std::string>> pop() {
    auto& p = *p_;
    for (;;) {
      {
        std::lock_guard lk(p.mu);
        if (p.closed) co_return std::nullopt;
        if (!p.q.empty()) {
          std::string f = std::move(p.q.front());
          p.q.pop_front();
          p.bytes -= f.size();
          co_return f;
        }
        p.waiting = true;
      }
      // A push between the unlock and the wait posts its cancel behind us.
      p.wake.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await p.wake.async_wait(useAwait);
      (void)ec;
    }
  }
  void close() {
    bool wake;
    {
      std::lock_guard lk(p_->mu);
      if (p_->closed) return;
      p_->closed = true;
      p_->q.clear();
      p_->bytes = 0;
      wake = std::exchange(p_->waiting, false);
    }
    if (wake) wakeUp();
  }
  relayQueueInfo info() const {
    std::lock_guard lk(p_->mu);
    return {{}, p_->bytes, p_->q.size(), p_->peak, p_->dropped};
  }

 private:
  struct inner {
    inner(Executor ex, std::size_t f, std::size_t b) : wake(ex), maxFrames(f), maxBytes(b) {}
    asio::steady_timer wake;  // the writer sleeps on it
    std::mutex mu;
    std::deque<std::string> q;
    std::size_t bytes = 0, peak = 0;
    std::uint64_t dropped = 0;
    bool closed = false, waiting = false;
    std::size_t maxFrames, maxBytes;
  };
  void wakeUp() {
    asio::post(p_->wake.get_executor(), [p = p_] { p->wake.cancel(); });
  }
  std::shared_ptr<inner> p_;
};

struct relayConn {
  std::string key, keyRaw;
  relayQueue out;
  // The reader waits on this for the writer's end; both run on one context.
  asio::steady_timer writerDone;
  bool writerEnded = false;
  // Only the reader touches these.
  double bytes = 0, frames = 0;
  Clock::time_point refill = Clock::now();
  std::set<std::string> peers;
  Clock::time_point peersRead{};
  std::unordered_map<std::string, std::pair<std::string, Clock::time_point>> where;  // key -> instance
  relayConn(Executor ex, std::size_t q, std::size_t qBytes)
      : out(ex, q, qBytes), writerDone(ex, asio::steady_timer::time_point::max()) {}
};

namespace {

// Token buckets of one second's allowance.
bool withinLimits(relayConn& c, const coordLimits& l, std::size_t n) {
  auto now = Clock::now();
  double dt = std::chrono::duration<double>(now - c.refill).count();
  c.refill = now;
  double br = static_cast<double>(l.relayBytesPerSecond), fr = l.relayFramesPerSecond;
  c.bytes = std::min(br, c.bytes + dt * br);
  c.frames = std::min(fr, c.frames + dt * fr);
  if (c.frames < 1 || c.bytes < static_cast<double>(n)) return false;
  c.frames -= 1;
  c.bytes -= static_cast<double>(n);
  return true;
}

awaitable<bool> inPeerSet(coordPtr st, relayConn& c, const std::string& dst) {
  // A pair that went idle, or a peer that signed out, leaves the set: what
  // we know of it is read again every half minute.
  bool stale = Clock::now() - c.peersRead > std::chrono::seconds(30);
  if (c.peers.count(dst) && !stale) co_return true;
  // A lookup may have just added it: read the set again, at most once a second.
  if (!stale && Clock::now() - c.peersRead < std::chrono::seconds(1)) co_return false;
  c.peersRead = Clock::now();
  auto r = co_await offload([st, k = c.key] { return st->db.peersOf(k); });
  if (r.err) co_return false;
  c.peers.clear();
  for (const auto& p : r.value) c.peers.insert(p.key);
  co_return c.peers.count(dst) != 0;
}

awaitable<void> forward(coordPtr st, relayConn& c, std::string frame) {
  std::string dst = hexEncode(std::string_view(frame).substr(0, 32));
  if (dst == c.key || !(co_await inPeerSet(st, c, dst))) co_return;
  frame.replace(0, 32, c.keyRaw);
  std::shared_ptr<relayConn> here;
  {
    std::lock_guard lk(st->mu);
    if (auto it = st->relays.find(dst); it != st->relays.end()) here = it->second;
    st->touched.emplace(std::min(c.key, dst), std::max(c.key, dst));
  }
  if (here) {
    here->out.push(std::move(frame));
    co_return;
  }
  if (st->c.pgURL.empty() || frame.size() > kAcrossMax) co_return;
  auto& w = c.where[dst];
  if (Clock::now() - w.second > std::chrono::seconds(2)) {
    auto n = co_await offload([st, dst] { return st->db.byKey(dst); });
    w = {n.err || !n.value ? std::string() : n.value->relay, Clock::now()};
  }
  if (w.first.empty() || w.first == st->instance) co_return;
  std::string payload = dst + " " + base64Encode(frame);
  asio::post(blockingPool(), [st, ch = "yarvo_f_" + w.first, payload = std::move(payload)] {
    st->store->db().query("SELECT pg_notify($1, $2)", {ch, payload});
  });
}

// A write that makes no progress for relayWrite ends the connection: the
// receiver stopped reading, and what waits for it is dropped with it.
struct writeGuard {
  std::uint64_t armed = 0;  // the write being watched; 0 when none
  std::uint64_t next = 0;
  bool fired = false;
  std::function<void()> shut;  // cleared when the writer ends
};

template <class WS>
awaitable<void> writer(std::shared_ptr<relayConn> c, WS& s, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto g = std::make_shared<writeGuard>();
  g->shut = [&s] {
    error_code ec;
    beast::get_lowest_layer(s).socket().close(ec);
  };
  asio::steady_timer t(ex);
  // A timer that fired just as its write ended names an older write: it
  // must not end the next one.
  auto watch = [&] {
    std::uint64_t id = ++g->next;
    g->armed = id;
    t.expires_after(limit);
    t.async_wait([g, id](error_code ec) {
      if (ec || g->armed != id || !g->shut) return;
      g->fired = true;
      g->shut();
    });
  };
  auto done = [&] {
    g->armed = 0;
    t.cancel();
  };
  for (;;) {
    auto f = co_await c->out.pop();
    if (!f) break;
    watch();
    auto [ec, n] = co_await s.async_write(asio::buffer(*f), useAwait);
    (void)n;
    done();
    if (ec || g->fired) break;
  }
  // Whoever closed the queue (a newer connection, a stop, the reader's end)
  // ends the connection with it.
  c->out.close();
  if (!g->fired) {
    watch();
    auto [ec] = co_await s.async_close(ws::close_code::going_away, useAwait);
    (void)ec;
    done();
  }
  if (g->fired) {
    limitHits::global().fired("relay-stall");
    logRepeated("relay-stall", "relay: a receiver made no progress, its connection ends");
  }
  g->shut = nullptr;
  c->writerEnded = true;
  c->writerDone.cancel();
}

// The node a relay upgrade's token proves, or why there is none.
struct provenNode {
  std::optional<nodeRow> node;
  bool down = false;
  explicit operator bool() const { return node.has_value(); }
  bool error() const { return down; }
  const nodeRow* operator->() const { return &*node; }
};

awaitable<provenNode> relayNode(coordPtr st, const httpRequest& req) {
  auto h = req[http::field::authorization];
  std::string token = h.size() > 5 && (h.substr(0, 5) == "Node " || h.substr(0, 5) == "node ")
                          ? std::string(h.substr(5))
                          : std::string();
  if (st->stopped) co_return provenNode{std::nullopt, true};
  if (token.empty() || token.size() > 128) co_return provenNode{};
  auto n = co_await offload([st, th = sha256Hex(token)] { return st->db.byToken(th); });
  if (n.err) co_return provenNode{std::nullopt, true};
  co_return provenNode{std::move(n.value)};
}

httpReply refusal(const coordPtr&, const httpRequest& req, bool down) {
  auto r = jsonAnswer(down ? http::status::service_unavailable : http::status::unauthorized,
                      down ? json{{"error", kStoreBusy}, {"code", "unavailable"}}.dump()
                           : json{{"error", "The Yarvo server does not know this PC's registration any more."},
                                  {"code", "bad_token"}}
                                 .dump(),
                      req);
  r.keep_alive(false);
  return r;
}

// The node's key once its upgrade is accepted, empty when it was refused.
// Its own coroutine, so the node's row and the request are gone before the
// connection settles into its long idle life.
template <class WS>
awaitable<std::string> relayAccept(coordPtr st, WS& s, httpRequest req) {
  auto n = co_await relayNode(st, req);
  if (!n) {
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    co_await http::async_write(s.next_layer(), refusal(st, req, n.error()), useAwait);
    co_return std::string();
  }
  ws::stream_base::timeout t;
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = 2 * st->c.t.ping;  // a ping after half of it in silence
  t.keep_alive_pings = true;
  s.set_option(t);
  s.read_message_max(kFrameMax);
  s.binary(true);
  auto [aec] = co_await s.async_accept(req, useAwait);
  if (aec) co_return std::string();
  co_return n->key;
}

// One frame into buf: an idle node waits on a small buffer, and the rest of
// a frame is read once its start has come, sized by what the frame says is
// left, so a packet's buffer stays small enough to be kept for the next.
template <class WS>
awaitable<error_code> readFrame(WS& s, beast::flat_buffer& buf) {
  constexpr std::size_t kFirst = 256, kMore = 16384;
  auto [ec, n] = co_await s.async_read_some(buf.prepare(kFirst), useAwait);
  buf.commit(n);
  while (!ec && !s.is_message_done()) {
    auto [mec, m] = co_await s.async_read_some(buf.prepare(s.read_size_hint(kMore)), useAwait);
    buf.commit(m);
    ec = mec;
  }
  co_return ec;
}

template <class WS>
awaitable<void> relayRun(coordPtr st, WS& s, std::string key) {
  st->sessions++;
  struct ended {
    coordService::state& st;
    ~ended() { st.sessions--; }
  } countOff{*st};
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<relayConn>(ex, st->c.limits.relayQueue, st->c.limits.relayQueueBytes);
  c->key = std::move(key);
  hexDecode(c->key, c->keyRaw);
  c->bytes = static_cast<double>(st->c.limits.relayBytesPerSecond);
  c->frames = st->c.limits.relayFramesPerSecond;
  std::shared_ptr<relayConn> older;
  {
    std::lock_guard lk(st->mu);
    auto& slot = st->relays[c->key];
    older = std::move(slot);
    slot = c;
  }
  if (older) older->out.close();  // one relay connection a node
  if (st->c.limits.relaySocketBuffer > 0) {
    error_code ec;
    beast::get_lowest_layer(s).socket().set_option(asio::socket_base::send_buffer_size(st->c.limits.relaySocketBuffer),
                                                   ec);
  }
  spawnDetached(ex, writer(c, s, st->c.t.relayWrite));
  auto held = co_await offload([st, k = c->key] { return st->db.setRelay(k, st->instance); });
  if (!held.err) wakeNodes(st, held.value);

  beast::flat_buffer buf;
  for (;;) {
    if (co_await readFrame(s, buf)) break;
    std::size_t size = buf.size();
    if (s.got_binary() && size >= 32) {
      std::string frame(static_cast<const char*>(buf.data().data()), size);
      if (withinLimits(*c, st->c.limits, size)) co_await forward(st, *c, std::move(frame));
    }
    buf.consume(buf.size());
    if (buf.capacity() > 4096) buf.shrink_to_fit();  // one big frame must not stay with an idle node
  }
  c->out.close();
  while (!c->writerEnded) {
    auto [ec] = co_await c->writerDone.async_wait(useAwait);
    (void)ec;
  }
  bool mine = false;
  {
    std::lock_guard lk(st->mu);
    auto it = st->relays.find(c->key);
    if (it != st->relays.end() && it->second == c) {
      st->relays.erase(it);
      mine = true;
    }
  }
  if (mine) {
    auto gone = co_await offload([st, k = c->key] { return st->db.setRelay(k, "", st->instance); });
    if (!gone.err) wakeNodes(st, gone.value);
  }
}

template <class WS>
awaitable<void> relaySession(coordPtr st, WS& s, httpRequest req, std::string peer) {
  (void)peer;
  std::string key = co_await relayAccept(st, s, std::move(req));
  if (!key.empty()) co_await relayRun(std::move(st), s, std::move(key));
}

}  // namespace

std::vector<relayQueueInfo> coordService::relayQueues() const {
  std::vector<relayQueueInfo> out;
  std::lock_guard lk(st_->mu);
  for (const auto& [k, c] : st_->relays) {
    auto i = c->out.info();
    i.key = k;
    out.push_back(std::move(i));
  }
  return out;
}

void dropRelay(coordService::state& st, const std::string& key) {
  std::shared_ptr<relayConn> c;
  {
    std::lock_guard lk(st.mu);
    if (auto it = st.relays.find(key); it != st.relays.end()) c = it->second;
  }
  if (c) c->out.close();
}

void coordService::dropNodes(const std::vector<std::string>& keys) {
  for (const auto& k : keys) dropRelay(*st_, k);
  wakeLocal(*st_, keys);
}

void deliverFromElsewhere(coordService::state& st, const std::string& payload) {
  // "DSTHEX BASE64(SRC KEY + PAYLOAD)", from an instance that checked the sender.
  if (payload.size() < 66 || payload[64] != ' ') return;
  std::string frame;
  if (!base64Decode(std::string_view(payload).substr(65), frame) || frame.size() < 32) return;
  std::shared_ptr<relayConn> c;
  {
    std::lock_guard lk(st.mu);
    if (auto it = st.relays.find(payload.substr(0, 64)); it != st.relays.end()) c = it->second;
  }
  if (c) c->out.push(std::move(frame));
}

wsHandler coordService::relay() {
  wsHandler h;
  std::string path = st_->c.prefix + "/coord/relay";
  h.wants = [path](const httpRequest& r) { return r.target().substr(0, r.target().find('?')) == path; };
  h.plain = [st = st_](wsPlain& s, httpRequest r, std::string peer) {
    return relaySession(st, s, std::move(r), std::move(peer));
  };
  h.tls = [st = st_](wsTLS& s, httpRequest r, std::string peer) {
    return relaySession(st, s, std::move(r), std::move(peer));
  };
  return h;
}

bool coordService::drain(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (st_->sessions.load() > 0) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void coordService::stop() {
  if (st_->stopped.exchange(true)) return;
  if (st_->listener) st_->listener->stop();
  std::vector<std::string> all;
  std::vector<std::shared_ptr<relayConn>> conns;
  {
    std::lock_guard lk(st_->mu);
    for (auto& [k, v] : st_->waiters) all.push_back(k);
    for (auto& [k, c] : st_->relays) conns.push_back(c);
    st_->relays.clear();
  }
  wakeLocal(*st_, all);
  for (auto& c : conns) c->out.close();
}

}  // namespace yarvo::server
