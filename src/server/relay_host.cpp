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

const char* const kNoRoomDomain = "This Yarvo server has no room domain, so it cannot relay phones for accounts.";

namespace {

// Holds one of the owner's rooms online here from before its claim until
// its link has ended, so a burst of registrations cannot pass the bound
// while their claims are in the store.
class hostGuard {
 public:
  hostGuard(relayService::state& st, std::string owner, std::string room)
      : st_(st), owner_(std::move(owner)), room_(std::move(room)) {}
  // False when the owner already has its most rooms online here.
  bool take() {
    std::lock_guard lk(st_.mu);
    auto& mine = st_.hosting[owner_];
    auto it = mine.find(room_);
    if (it == mine.end() && static_cast<int>(mine.size()) >= st_.c.rooms.onlineMax) {
      if (mine.empty()) st_.hosting.erase(owner_);
      return false;
    }
    mine[room_].regs++;
    held_ = true;
    return true;
  }
  void touched(std::int64_t now) {
    std::lock_guard lk(st_.mu);
    st_.hosting[owner_][room_].touched = now;
  }
  ~hostGuard() {
    if (!held_) return;
    std::lock_guard lk(st_.mu);
    auto o = st_.hosting.find(owner_);
    if (o == st_.hosting.end()) return;
    auto r = o->second.find(room_);
    if (r != o->second.end() && --r->second.regs <= 0) o->second.erase(r);
    if (o->second.empty()) st_.hosting.erase(o);
  }

 private:
  relayService::state& st_;
  std::string owner_, room_;
  bool held_ = false;
};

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
  // On one shared origin every room's page can reach every other's, so
  // rooms there are for the parties that hold this server's relay keys.
  if (owner.empty() && !auth.empty() && !st->c.origin.on())
    co_return co_await refuse(ws, http::status::forbidden, kNoRoomDomain, req);
  if (owner.empty() && auth.rfind("Bearer ", 0) == 0 && auth.size() > 7) {
    auto a = co_await offload([s = st->store, th = sha256Hex(auth.substr(7))] { return s->tokenAccount(th); });
    if (a.err) {
      logrf("relay-store", "relay host: {}", a.err.message());
      co_return co_await refuse(ws, http::status::service_unavailable,
                                "The Yarvo server has a problem. Try again later.", req);
    }
    if (a.value) owner = "acct:" + std::to_string(a.value->id);
  }
  if (owner.empty())
    co_return co_await refuse(ws, http::status::forbidden, "This relay key or sign-in is not valid here.", req);
  hostGuard slot(*st, owner, room);
  if (!slot.take()) {
    limitHits::global().fired("rooms-online");
    logrf("relay-rooms", "relay host: {} refused, too many rooms online", owner.substr(0, 12));
    co_return co_await refuse(ws, http::status::too_many_requests, kRoomsOnlineFull, req);
  }
  // Our program says when it drew the room for this switch-on only; an
  // older one says nothing, and its rooms are kept.
  bool fresh = beast::iequals(req["X-Yarvo-Room"], "fresh");
  std::string reg = randomHex(8);
  std::int64_t now = wallMillis();
  auto held = co_await offload([s = st->store, room, owner, fresh, reg, now, max = st->c.rooms.claimedMax] {
    return claimRoom(s->db(), room, owner, fresh, reg, now, max);
  });
  if (held.err) {
    logrf("relay-store", "relay host: {}", held.err.message());
    co_return co_await refuse(ws, http::status::service_unavailable, "The Yarvo server has a problem. Try again later.",
                              req);
  }
  if (held.value == roomClaim::full) {
    limitHits::global().fired("rooms-claimed");
    logrf("relay-rooms", "relay host: {} refused, too many rooms claimed", owner.substr(0, 12));
    co_return co_await refuse(ws, http::status::too_many_requests, kRoomsClaimedFull, req);
  }
  if (held.value != roomClaim::ok)
    co_return co_await refuse(ws, http::status::forbidden, "This room belongs to another PC.", req);
  slot.touched(now);
  // From here on this registration's end releases a fresh room, unless a
  // newer registration of it came meanwhile.
  auto release = [&]() -> awaitable<void> {
    auto err = co_await offload(
        [s = st->store, room, owner, reg] { return releaseRoom(s->db(), room, owner, reg, wallMillis()); });
    if (err) logf("relay host: {}", err.message());
  };

  // The PC shows the link we give it; an older server gives none and the
  // PC makes the path link itself.
  if (st->c.origin.on())
    ws.set_option(beast::websocket::stream_base::decorator(
        [u = st->c.origin.url(room)](beast::websocket::response_type& r) { r.set("X-Yarvo-Public-URL", u); }));
  auto [aec] = co_await ws.async_accept(req, useAwait);
  if (aec) co_return co_await release();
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
  bool stolen = false;
  {
    std::lock_guard lk(st->mu);
    if (st->stopped) {
      sess->close();
    } else if (auto o = st->roomOwners.find(room); o != st->roomOwners.end() && o->second != owner &&
                                                   st->roomLocked(room)) {
      // The store let another owner have the name while its PC is still
      // online here: that PC keeps it.
      stolen = true;
      sess->close();
    } else {
      old = std::move(st->rooms[room]);
      st->rooms[room] = sess;
      st->roomOwners[room] = owner;
    }
  }
  if (stolen) logf("relay: room {}... claimed by another owner while online here", room.substr(0, 4));
  // The owner's newer registration wins: the older PC learns it from its
  // session's end and, being the same owner, finds itself replaced.
  // Dropped here too: held for this session's life it would keep the older
  // registration's socket (and its serving) open until this one ends.
  if (old) old->close();
  old.reset();
  if (!stolen) logrf("room-online", "relay: room {}... online from {}", room.substr(0, 4), peer);
  co_await sess->done().wait();
  {
    std::lock_guard lk(st->mu);
    if (auto it = st->rooms.find(room); it != st->rooms.end() && it->second == sess) {
      st->rooms.erase(it);
      st->roomOwners.erase(room);
    }
  }
  sess->close();
  sess.reset();
  co_await release();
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

void relayService::dropOwner(const std::string& owner) {
  std::vector<std::shared_ptr<yamux::session>> ended;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [room, o] : st_->roomOwners)
      if (o == owner)
        if (auto it = st_->rooms.find(room); it != st_->rooms.end()) ended.push_back(it->second);
  }
  for (auto& s : ended) s->close();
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

Result<std::int64_t> relayService::sweepRooms(std::int64_t now) {
  std::int64_t unused = st_->c.rooms.unused.count();
  std::vector<std::pair<std::string, std::string>> inUse;  // room, owner
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [room, owner] : st_->roomOwners) {
      auto o = st_->hosting.find(owner);
      if (o == st_->hosting.end()) continue;
      auto r = o->second.find(room);
      // Told once in half the time, so a link older than the bound stays.
      if (r != o->second.end() && now - r->second.touched > unused / 2) {
        r->second.touched = now;
        inUse.emplace_back(room, owner);
      }
    }
  }
  // One short statement each: the store's write lock is never held for
  // the whole list.
  for (const auto& [room, owner] : inUse)
    if (auto e = touchRoom(st_->store->db(), room, owner, now)) return {0, e};
  return yarvo::server::sweepRooms(st_->store->db(), now - unused);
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
  // Everything on a room's origin is the room's: none of the server's own
  // services answers there.
  return rawHandler{
      [prefix, rd = st_->c.origin](std::string_view target, std::string_view host) {
        return target.substr(0, prefix.size()) == prefix || rd.labelOf(host).has_value();
      },
      [st = st_](beast::tcp_stream& s, std::string early, std::string peer, connNote note) {
        return servePhone(st, s, std::move(early), std::move(peer), std::move(note));
      },
      [st = st_](beast::ssl_stream<beast::tcp_stream>& s, std::string early, std::string peer, connNote note) {
        return servePhone(st, s, std::move(early), std::move(peer), std::move(note));
      },
      st_->c.origin.on()};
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
