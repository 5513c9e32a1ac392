// Long-polls, the wake-ups that answer them (here, and through PostgreSQL on
// the other instances), and the service's upkeep.
#include <charconv>

#include "log/log.h"
#include "server/coord_state.h"
#include "server/request.h"

namespace yarvo::server {

namespace {

// wakeNodes sends on this channel and startListener listens on it, so both must use the same name.
// Relay frames arrive on a second channel that carries the instance's own ID.
const char* kChannel = "yarvo_coord";

// Takes one poll off its node's list. Entries whose poll is already gone are cleared in passing,
// and an emptied list leaves the map.
void dropWaiter(coordService::state& st, const std::string& key, const std::shared_ptr<pollWaiter>& sig) {
  std::lock_guard lk(st.mu);
  auto it = st.waiters.find(key);
  if (it == st.waiters.end()) return;
  auto& v = it->second;
  std::erase_if(v, [&](const std::weak_ptr<pollWaiter>& w) {
    auto s = w.lock();
    return !s || s == sig;
  });
  if (v.empty()) st.waiters.erase(it);
}

// A full answer says so: a node that asked with a version we no longer
// remember (its poll memory was swept while it was away) must drop every
// peer it does not find in it, since no "removed" list will name them.
std::string pollAnswer(std::int64_t v, const std::vector<const std::string*>& peers,
                       const std::vector<std::string>& removed, bool full = false) {
  std::string out = "{\"v\":" + std::to_string(v) + (full ? ",\"full\":true" : "") + ",\"peers\":[";
  for (std::size_t i = 0; i < peers.size(); ++i) out += (i ? "," : "") + *peers[i];
  out += "],\"removed\":" + nlohmann::json(removed).dump() + "}";
  return out;
}

}  // namespace

// Collects strong references under the lock, so a poll ending meanwhile cannot take its timer away
// before the wake. It locks st.mu itself and the mutex is not recursive, so callers must not hold
// it.
void wakeLocal(coordService::state& st, const std::vector<std::string>& keys) {
  std::vector<std::shared_ptr<pollWaiter>> fire;
  {
    std::lock_guard lk(st.mu);
    for (const auto& k : keys) {
      auto it = st.waiters.find(k);
      if (it == st.waiters.end()) continue;
      for (auto& w : it->second)
        if (auto s = w.lock()) fire.push_back(std::move(s));
    }
  }
  // Outside the lock: a fired poll may resume at once and take it.
  for (auto& s : fire) pollWaiter::wake(s);
}

void wakeNodes(const coordPtr& st, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  wakeLocal(*st, keys);
  if (st->c.pgURL.empty()) return;
  // A NOTIFY payload stays under 8000 bytes: 100 keys a message.
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < keys.size(); i += 100) {
    std::string p = "w " + st->instance;
    for (std::size_t j = i; j < keys.size() && j < i + 100; ++j) p += " " + keys[j];
    payloads.push_back(std::move(p));
  }
  asio::post(blockingPool(), [st, payloads = std::move(payloads)] {
    for (const auto& p : payloads)
      if (auto r = st->store->db().query("SELECT pg_notify($1, $2)", {std::string(kChannel), p}); r.err)
        logrf("coord-store", "coord notify: {}", r.err.message());
  });
}

// The answer when something changed since version v ("!" when the store
// failed), empty when nothing did.
awaitable<std::string> pollOnce(coordPtr st, std::string key, std::int64_t v, const std::string& viewer) {
  auto peers = co_await offload([st, key] { return st->db.peersOf(key); });
  if (peers.err) {
    logrf("coord-store", "coord poll: {}", peers.err.message());
    co_return "!";
  }
  std::int64_t now = st->c.now();
  std::map<std::string, std::string> fresh;
  for (const auto& p : peers.value) fresh.emplace(p.key, peerJSON(*st, p, now, viewer));
  std::lock_guard lk(st->mu);
  auto& m = st->polls[key];
  m.used = now;
  bool full = v == 0 || v != m.v;
  std::vector<const std::string*> changed;
  std::vector<std::string> removed;
  for (const auto& [k, text] : fresh) {
    auto it = m.sent.find(k);
    if (full || it == m.sent.end() || it->second != text) changed.push_back(&text);
  }
  if (!full)
    for (const auto& [k, text] : m.sent)
      if (!fresh.count(k)) removed.push_back(k);
  if (!full && changed.empty() && removed.empty()) co_return std::string();
  m.v = ++st->version;
  std::string out = pollAnswer(m.v, changed, removed, full);
  m.sent = std::move(fresh);
  co_return out;
}

awaitable<httpReply> pollCall(coordPtr st, const httpRequest& req, std::string addr) {
  // The token is proved here and not by the other calls' way in: thousands
  // of polls wait at once, and each of those frames would hold a whole row.
  std::string key;
  {
    std::string token = nodeToken(req);
    Result<std::string> k{std::string(), Error::none()};
    if (!token.empty() && token.size() <= 128)
      k = co_await offload([st, th = sha256Hex(token)]() -> Result<std::string> {
        auto n = st->db.byToken(th);
        return {n.value ? n.value->key : std::string(), n.err};
      });
    if (k.err) {
      logrf("coord-store", "coord poll: {}", k.err.message());
      co_return storeDown(req);
    }
    if (k.value.empty()) co_return badToken(req);
    key = std::move(k.value);
  }
  std::string vt = parseQuery(req.target()).get("v");
  std::int64_t v = 0;
  if (std::from_chars(vt.data(), vt.data() + vt.size(), v).ec != std::errc() || v < 0) v = 0;
  std::int64_t until = st->c.now() + st->c.t.poll.count() + st->c.t.online.count();
  auto went = co_await offload([st, k = key, until, addr] { return st->db.markOnline(k, until, addr); });
  if (went.err) {
    logrf("coord-store", "coord poll: {}", went.err.message());
    co_return jsonAnswer(http::status::service_unavailable,
                         nlohmann::json{{"error", kStoreBusy}, {"code", "unavailable"}}.dump(), req);
  }
  wakeNodes(st, went.value);
  auto end = Clock::now() + st->c.t.poll;
  // Registered before the first read, so a change made while we read still wakes us.
  auto w = std::make_shared<pollWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(st->mu);
    st->waiters[key].push_back(w);
  }
  std::string answer;
  int status = 200;
  bool gone = false;
  // The first round counts as woken: a removal between the token's check
  // and the waiter's registration woke nobody.
  for (bool woken = true;; woken = w->woke.load()) {
    w->woke = false;
    answer = co_await pollOnce(st, key, v, addr);
    if (answer == "!") status = 503;
    if (!answer.empty()) break;
    if (woken) {
      // Woken with nothing new to tell: the account may have removed this
      // node, and then its poll ends now rather than at its time.
      auto n = co_await offload([st, key] { return st->db.byKey(key); });
      if (!n.err && !n.value) {
        gone = true;
        break;
      }
    }
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero() || st->stopped) {
      answer = pollAnswer(v, {}, {});
      break;
    }
    if (!w->woke) {
      w->t.expires_after(left);
      auto [ec] = co_await w->t.async_wait(useAwait);
      (void)ec;
    }
  }
  dropWaiter(*st, key, w);
  if (gone) co_return badToken(req);
  if (status != 200)
    co_return jsonAnswer(http::status::service_unavailable,
                         nlohmann::json{{"error", kStoreBusy}, {"code", "unavailable"}}.dump(), req);
  co_return jsonAnswer(http::status::ok, answer, req);
}

awaitable<void> maintain(std::weak_ptr<coordService::state> weak) {
  auto lastTouch = Clock::now();
  for (;;) {
    Clock::duration every{};
    if (auto st = weak.lock(); st && !st->stopped) every = st->c.t.sweep;
    else co_return;
    co_await sleepFor(every);
    auto st = weak.lock();
    if (!st || st->stopped) co_return;
    std::int64_t now = st->c.now();
    auto w = co_await offload([st, now] {
      return st->db.sweep(now, now - st->c.t.peerIdle.count(), now - st->c.t.unconfirmed.count(),
                          st->c.t.addrHold.count());
    });
    if (w.err) logrf("coord-store", "coord sweep: {}", w.err.message());
    else wakeNodes(st, w.value);
    std::vector<std::pair<std::string, std::string>> pairs;
    {
      std::lock_guard lk(st->mu);
      // Poll memories of nodes that stopped polling long ago.
      std::int64_t old = now - 2 * (st->c.t.poll.count() + st->c.t.online.count());
      std::erase_if(st->polls, [&](const auto& kv) { return kv.second.used < old; });
    }
    {
      std::lock_guard lk(st->keysMu);
      for (auto it = st->newKeys.begin(); it != st->newKeys.end();) {
        std::erase_if(it->second, [&](std::int64_t t) { return now - t >= st->c.t.newKeyWindow.count(); });
        it = it->second.empty() ? st->newKeys.erase(it) : std::next(it);
      }
    }
    {
      std::lock_guard lk(st->mu);
      if (Clock::now() - lastTouch >= st->c.t.touch) {
        pairs.assign(st->touched.begin(), st->touched.end());
        st->touched.clear();
        lastTouch = Clock::now();
      }
    }
    if (!pairs.empty()) {
      auto e = co_await offload([st, pairs, now] { return st->db.touch(pairs, now); });
      if (e) logrf("coord-store", "coord relay pairs: {}", e.message());
    }
  }
}

Error startListener(const coordPtr& st) {
  // The state owns the listener, so strong references in its callbacks would form a cycle and
  // neither would be freed.
  std::weak_ptr<coordService::state> weak = st;
  auto l = listenPostgres(
      st->c.pgURL, {kChannel, "yarvo_f_" + st->instance},
      [weak](const std::string& ch, const std::string& payload) {
        auto st = weak.lock();
        if (!st) return;
        if (ch != kChannel) {
          deliverFromElsewhere(*st, payload);
          return;
        }
        // "w INSTANCE KEY KEY ..."; our own were woken already.
        if (payload.size() < 2 || payload.compare(0, 2, "w ") != 0) return;
        // "w ab12 k1 k2" splits into ab12, k1 and k2; the first word is the sender, the rest are
        // node keys.
        std::vector<std::string> words;
        std::size_t i = 2;
        while (i < payload.size()) {
          auto sp = payload.find(' ', i);
          words.push_back(payload.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
          if (sp == std::string::npos) break;
          i = sp + 1;
        }
        if (words.empty() || words[0] == st->instance) return;
        words.erase(words.begin());
        wakeLocal(*st, words);
      },
      [weak] {
        // Wake-ups may have been missed: every poll here reads again.
        auto st = weak.lock();
        if (!st) return;
        std::vector<std::string> all;
        {
          std::lock_guard lk(st->mu);
          // Keys are only gathered here, since wakeLocal takes the same lock.
          for (auto& [k, v] : st->waiters) all.push_back(k);
        }
        wakeLocal(*st, all);
      });
  if (l.err) return l.err;
  st->listener = std::move(l.value);
  return Error::none();
}

}  // namespace yarvo::server
