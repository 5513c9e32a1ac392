// The PC's side of the relay: registering a room and holding its session.
#include <fstream>
#include <thread>

#include "codec/signin_page.h"
#include "log/log.h"
#include "server/relay_head.h"
#include "server/relay_state.h"
#include "server/util.h"
#include "yamux/ws_stream.h"

namespace yarvo::server {

using stPtr = std::shared_ptr<relayService::state>;

// One statement pair, so two first registrations at once (even on two
// instances) leave one owner.
Result<std::string> claimRoom(sqlDB& db, const std::string& room, const std::string& owner, std::int64_t now) {
  auto ins = db.query("INSERT INTO relay_rooms (room, owner, created) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                      {room, owner, now});
  if (ins.err) return {"", ins.err};
  auto r = db.query("SELECT owner FROM relay_rooms WHERE room = $1", {room});
  if (r.err) return {"", r.err};
  if (r.value.empty() || !r.value[0][0]) return {"", Error::of("relay room vanished")};
  return {*r.value[0][0], Error::none()};
}

namespace {

template <class WS>
awaitable<void> refuse(WS& ws, http::status st, const std::string& why, const httpRequest& req) {
  auto r = errorAnswer(st, why, req);
  r.keep_alive(false);
  co_await http::async_write(ws.next_layer(), r, useAwait);
}

}  // namespace

template <class WS>
awaitable<void> serveHost(stPtr st, WS& ws, httpRequest req, std::string peer) {
  relayService::state::liveGuard live(*st);
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string room(path.substr(st->c.prefix.size() + 6));
  if (!validRoom(room)) co_return co_await refuse(ws, http::status::bad_request, "This is not a room name.", req);

  std::string owner;
  std::string key(req["X-Yarvo-Relay-Key"]);
  if (!key.empty()) {
    std::string h = sha256Hex(key);
    bool known = false;
    // Every stored key is compared, so the time says nothing of which matched.
    for (const auto& k : st->keyHashes) known = sameSecret(h, k) || known;
    if (known) owner = "key:" + h;
  }
  std::string auth(req[http::field::authorization]);
  if (owner.empty() && auth.rfind("Bearer ", 0) == 0 && auth.size() > 7) {
    auto a = co_await offload([s = st->store, th = sha256Hex(auth.substr(7))] { return s->tokenAccount(th); });
    if (a.err) {
      logf("relay host: {}", a.err.message());
      co_return co_await refuse(ws, http::status::service_unavailable,
                                "The Yarvo server has a problem. Try again later.", req);
    }
    if (a.value) owner = "acct:" + std::to_string(a.value->id);
  }
  if (owner.empty())
    co_return co_await refuse(ws, http::status::forbidden, "This relay key or sign-in is not valid here.", req);
  auto held = co_await offload([s = st->store, room, owner] { return claimRoom(s->db(), room, owner, wallMillis()); });
  if (held.err) {
    logf("relay host: {}", held.err.message());
    co_return co_await refuse(ws, http::status::service_unavailable, "The Yarvo server has a problem. Try again later.",
                              req);
  }
  if (held.value != owner)
    co_return co_await refuse(ws, http::status::forbidden, "This room belongs to another PC.", req);

  auto [aec] = co_await ws.async_accept(req, useAwait);
  if (aec) co_return;
  // The front keeps the WebSocket for as long as we run; we wait below
  // until nothing of the session uses it any more.
  auto bs = wsByteStream(std::shared_ptr<WS>(&ws, [](WS*) {}), peer, st->c.limits.messageMax);
  yamux::config yc;
  yc.client = true;
  yc.acceptBacklog = st->c.limits.streamsPerRoom;
  yc.keepAlive = st->c.t.keepAlive;
  yc.openTimeout = st->c.t.open;
  auto sess = yamux::session::start(bs, yc);
  std::shared_ptr<yamux::session> old;
  {
    std::lock_guard lk(st->mu);
    if (st->stopped) {
      sess->close();
    } else {
      old = std::move(st->rooms[room]);
      st->rooms[room] = sess;
    }
  }
  // The owner's newer registration wins: the older PC learns it from its
  // session's end and, being the same owner, finds itself replaced.
  if (old) old->close();
  logf("relay: room {}... online from {}", room.substr(0, 4), peer);
  co_await sess->done().wait();
  {
    std::lock_guard lk(st->mu);
    if (auto it = st->rooms.find(room); it != st->rooms.end() && it->second == sess) st->rooms.erase(it);
  }
  sess->close();
  sess.reset();
  while (bs.use_count() > 1) co_await sleepFor(std::chrono::milliseconds(5));
}

template awaitable<void> serveHost(stPtr, wsPlain&, httpRequest, std::string);
template awaitable<void> serveHost(stPtr, wsTLS&, httpRequest, std::string);

Result<std::vector<std::string>> readRelayKeys(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {{}, Error::of("relay keys " + path + ": cannot read the file")};
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    keys.push_back(line.substr(start));
  }
  return {keys, Error::none()};
}

std::string unreachablePage() { return signinDocument(false, "Yarvo", "This PC is not reachable right now."); }

relayService::relayService(relayConfig c, std::shared_ptr<Store> s) : st_(std::make_shared<state>()) {
  st_->c = std::move(c);
  st_->store = std::move(s);
  for (const auto& k : st_->c.keys) st_->keyHashes.push_back(sha256Hex(k));
}

relayService::~relayService() { stop(); }

void relayService::stop() {
  std::unordered_map<std::string, std::shared_ptr<yamux::session>> rooms;
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    rooms.swap(st_->rooms);
  }
  for (auto& [r, s] : rooms) s->close();
}

bool relayService::drain(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (st_->live.load() > 0) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int relayService::connections() const { return st_->live.load(); }

std::size_t relayService::rooms() const {
  std::lock_guard lk(st_->mu);
  std::size_t n = 0;
  for (const auto& [r, s] : st_->rooms) n += s->closed() ? 0 : 1;
  return n;
}

wsHandler relayService::host() {
  std::string prefix = st_->c.prefix + "/host/";
  return wsHandler{
      [prefix](const httpRequest& req) { return std::string_view(req.target()).substr(0, prefix.size()) == prefix; },
      [st = st_](wsPlain& ws, httpRequest req, std::string peer) {
        return serveHost(st, ws, std::move(req), std::move(peer));
      },
      [st = st_](wsTLS& ws, httpRequest req, std::string peer) {
        return serveHost(st, ws, std::move(req), std::move(peer));
      }};
}

rawHandler relayService::phones() {
  std::string prefix = st_->c.prefix + "/p/";
  return rawHandler{
      [prefix](std::string_view target) { return target.substr(0, prefix.size()) == prefix; },
      [st = st_](beast::tcp_stream& s, std::string early, std::string peer, connNote note) {
        return servePhone(st, s, std::move(early), std::move(peer), std::move(note));
      },
      [st = st_](beast::ssl_stream<beast::tcp_stream>& s, std::string early, std::string peer, connNote note) {
        return servePhone(st, s, std::move(early), std::move(peer), std::move(note));
      }};
}

wsHandler eitherWS(wsHandler a, wsHandler b) {
  if (!a.wants) return b;
  if (!b.wants) return a;
  auto pa = std::make_shared<wsHandler>(std::move(a));
  auto pb = std::make_shared<wsHandler>(std::move(b));
  return wsHandler{[pa, pb](const httpRequest& r) { return pa->wants(r) || pb->wants(r); },
                   [pa, pb](wsPlain& ws, httpRequest r, std::string peer) {
                     return (pa->wants(r) ? pa : pb)->plain(ws, std::move(r), std::move(peer));
                   },
                   [pa, pb](wsTLS& ws, httpRequest r, std::string peer) {
                     return (pa->wants(r) ? pa : pb)->tls(ws, std::move(r), std::move(peer));
                   }};
}

}  // namespace yarvo::server
