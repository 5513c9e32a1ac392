// The coordinated link's standing tasks: the long-poll that brings the
// peers, the endpoint reports and the idle sweep, and the peers' entry into
// (and exit from) the device and the paths.
#include "overlay/coord/link_state.h"
#include "overlay/paths/local_addrs.h"
#include "overlay/wg_link.h"

namespace yarvo::overlay::coordtask {

namespace {

std::vector<IpPrefix> hostRoutes(const std::vector<asio::ip::address>& addrs) {
  std::vector<IpPrefix> out;
  for (auto& a : addrs) out.push_back({a, a.is_v4() ? 32u : 128u});
  return out;
}

awaitable<std::optional<Endpoint>> askStun(std::shared_ptr<coordLink::State> st, std::string server) {
  auto ex = co_await asio::this_coro::executor;
  auto colon = server.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  std::string host = server.substr(0, colon), port = server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  asio::ip::udp::resolver res(ex);
  auto [ec, found] = co_await res.async_resolve(host, port, useAwait);
  if (ec || found.empty()) co_return std::nullopt;
  if (st->closed) co_return std::nullopt;
  auto answers = std::make_shared<Channel<Endpoint>>(ex, 1);
  st->bind->stun(found.begin()->endpoint(), [answers](Endpoint e) { answers->trySend(e); });
  auto got = co_await receiveOrFor(*answers, st->stop, st->cfg.timing.stunWait);
  co_return got.item;
}

// The peers whose first handshake (since they joined the device) the
// service has not heard of; the service needs only that one. `counts` gets
// every peer's count, to keep once the service has heard.
nlohmann::json newHandshakes(const coordLink::State& st, std::map<Key32, std::uint64_t>& counts) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& p : st.dev->status()) {
    counts[p.publicKey] = p.handshakes;
    auto it = st.handshakesSent.find(p.publicKey);
    bool told = it != st.handshakesSent.end() && it->second > 0;
    if (p.handshakes > 0 && !told && keys.size() < 64) keys.push_back(keyHex(p.publicKey));
  }
  return keys;
}

// The list (as last found) with the handshakes to tell. The field is sent
// even when empty: it tells the service that this node reports them.
awaitable<void> sendEndpoints(std::shared_ptr<coordLink::State> st, std::vector<std::string> eps) {
  std::map<Key32, std::uint64_t> counts;
  nlohmann::json body{{"endpoints", eps}, {"handshakes", newHandshakes(*st, counts)}};
  auto r = co_await coordCall(st->url, "POST", "/coord/endpoints", st->token, body,
                              Clock::now() + st->cfg.timing.request, &st->stop);
  if (r.status == 401 && r.code == "bad_token") st->registered = false;
  if (r.status != 200) co_return;
  st->endpointsSent = std::move(eps);
  st->handshakesSent = std::move(counts);
}

awaitable<void> reportEndpoints(std::shared_ptr<coordLink::State> st) {
  auto local = st->bind->localEndpoint();
  std::vector<std::string> eps;
  // A machine with many interfaces (bridges, containers) reports a few of
  // them; the STUN answer, added last, always has room.
  auto add = [&eps](const Endpoint& e, bool always = false) {
    auto t = formatEndpoint(e);
    if ((always || eps.size() < 15) && std::find(eps.begin(), eps.end(), t) == eps.end()) eps.push_back(t);
  };
  if (local.address().is_unspecified()) {
    auto addrs = co_await offload([] { return localAddresses(); });
    for (auto& a : addrs)
      if (local.address().is_v6() || a.is_v4()) add(Endpoint(a, local.port()));
  } else {
    add(local);
  }
  for (auto& s : st->stun)
    if (auto seen = co_await askStun(st, s)) add(*seen, true);
  if (st->closed || !st->registered) co_return;
  co_await sendEndpoints(st, std::move(eps));
}

void sweepIdle(coordLink::State& st) {
  auto now = Clock::now();
  std::map<Key32, Clock::time_point> traffic;
  for (auto& p : st.bind->paths()) traffic[p.key] = p.lastTraffic;
  std::vector<Key32> idle;
  for (auto& [k, p] : st.peers) {
    auto last = std::max(p.wanted, traffic[k]);
    if (now - last > st.cfg.timing.idlePeer) idle.push_back(k);
  }
  for (auto& k : idle) dropPeer(st, k);
  if (!idle.empty()) publish(st);
}

}  // namespace

void applyPeer(coordLink::State& st, const coordPeer& p) {
  if (p.key == st.publicKey || st.closed) return;
  // A peer may claim only overlay addresses that are not ours.
  std::vector<asio::ip::address> addrs;
  for (auto& a : p.addrs)
    if (a != asio::ip::address(st.addr4) && a != asio::ip::address(st.addr6)) addrs.push_back(a);
  auto it = st.peers.find(p.key);
  if (it == st.peers.end()) {
    WgPeerConfig pc;
    pc.publicKey = p.key;
    pc.allowedIps = hostRoutes(addrs);
    pc.endpoint = st.bind->addPeer(p.key, p.endpoints, p.hostName);
    if (st.dev->addPeer(std::move(pc))) {
      st.bind->removePeer(p.key);
      return;
    }
    coordPeerState s{p, Clock::now()};
    s.info.addrs = addrs;
    st.peers.emplace(p.key, std::move(s));
    return;
  }
  auto& s = it->second;
  if (s.info.addrs != addrs) st.dev->setAllowedIps(p.key, hostRoutes(addrs));
  st.bind->setCandidates(p.key, p.endpoints);
  s.info = p;
  s.info.addrs = addrs;
  s.wanted = Clock::now();
}

void dropPeer(coordLink::State& st, const Key32& key) {
  // Back in the device later, its first handshake is news again.
  st.handshakesSent.erase(key);
  if (!st.peers.erase(key)) return;
  st.dev->removePeer(key);
  st.bind->removePeer(key);
}

void publish(coordLink::State& st) {
  std::vector<linkPeer> view;
  for (auto& [k, p] : st.peers) {
    linkPeer l;
    l.publicKey = k;
    l.online = p.info.online;
    l.hostName = p.info.hostName;
    l.addrs = p.info.addrs;
    view.push_back(std::move(l));
  }
  std::string state = st.closed                     ? "Stopped"
                      : st.removed                  ? "Removed"
                      : st.registered && st.healthy ? "Running"
                                                    : "Starting";
  std::lock_guard lk(st.mu);
  st.peerView = std::move(view);
  st.stateView = state;
  st.relayView = st.relayName.empty() ? "relay" : st.relayName;
}

awaitable<void> pollLoop(std::shared_ptr<coordLink::State> st) {
  std::uint64_t version = 0;
  auto backoff = st->cfg.timing.retryMin;
  while (!st->closed && !st->deregistered) {
    if (!st->registered) {
      auto err = co_await registerUntil(st, Clock::now() + st->cfg.timing.request * 2);
      if (err && (st->closed || st->deregistered || st->removed)) break;
      if (err) {
        if (co_await sleepOr(backoff, st->stop)) break;
        backoff = std::min(backoff * 2, st->cfg.timing.retryMax);
        continue;
      }
    }
    auto r = co_await coordCall(st->url, "GET", "/coord/poll?v=" + std::to_string(version), st->token, std::nullopt,
                                Clock::now() + st->cfg.timing.poll, &st->stop);
    if (st->closed || st->deregistered) break;
    std::optional<pollAnswer> a;
    if (r.status == 200 && r.err.ok()) a = parsePoll(r.body);
    if (a) {
      bool full = version == 0 || a->full;
      if (full) {
        // The whole set: whoever is not in it has left.
        std::set<Key32> keep;
        for (auto& p : a->peers) keep.insert(p.key);
        std::vector<Key32> gone;
        for (auto& [k, p] : st->peers)
          if (!keep.count(k)) gone.push_back(k);
        for (auto& k : gone) dropPeer(*st, k);
      }
      for (auto& p : a->peers) applyPeer(*st, p);
      for (auto& k : a->removed) dropPeer(*st, k);
      version = a->version;
      st->healthy = true;
      backoff = st->cfg.timing.retryMin;
      publish(*st);
      continue;
    }
    // The service went away (or forgot us): register again, then poll
    // everything from the start, as a restarted server knows no versions.
    st->healthy = false;
    st->registered = false;
    version = 0;
    publish(*st);
    if (co_await sleepOr(backoff, st->stop)) break;
    backoff = std::min(backoff * 2, st->cfg.timing.retryMax);
  }
}

awaitable<void> endpointLoop(std::shared_ptr<coordLink::State> st) {
  std::uint64_t reported = 0;
  auto lastSweep = Clock::now();
  auto every = std::min({st->cfg.timing.endpoints, st->cfg.timing.handshakes,
                        std::max<Clock::duration>(st->cfg.timing.idlePeer / 10, std::chrono::milliseconds(100))});
  auto lastReport = Clock::now();
  while (!st->closed) {
    auto woke = co_await receiveFor(st->kick, every);
    if (woke.why == Wake::closed || st->closed || st->deregistered) break;
    auto now = Clock::now();
    if (now - lastSweep >= st->cfg.timing.idlePeer / 10) {
      lastSweep = now;
      sweepIdle(*st);
    }
    bool due = st->registered && (reported != st->generation || now - lastReport >= st->cfg.timing.endpoints);
    if (!due) {
      // Between full reports only a new handshake is told, with the list as it was.
      std::map<Key32, std::uint64_t> counts;
      if (st->registered && reported == st->generation && !newHandshakes(*st, counts).empty())
        co_await sendEndpoints(st, st->endpointsSent);
      continue;
    }
    reported = st->generation;
    lastReport = now;
    co_await reportEndpoints(st);
  }
}

namespace {

awaitable<void> vouch(std::shared_ptr<coordLink::State> st, Key32 key) {
  auto err = co_await lookupKeyOn(st, key);
  st->asking.erase(key);
  // Vouched for: the initiation that started this is answered now rather
  // than at its sender's next retry.
  if (!err && st->peers.count(key)) st->bind->replayHeld(key);
}

}  // namespace

void unknownPeer(std::shared_ptr<coordLink::State> st, const Key32& key, const Endpoint& from) {
  // Only a key the relay names is asked about: the relay took it from the
  // sender's token, so the initiation's claim is the sender's own.
  auto stranger = st->bind->strangerAt(from);
  if (!stranger || *stranger != key || st->asking.count(key) || st->asking.size() >= 8 || !st->registered) return;
  st->asking.insert(key);
  // Never inside the device's receive path, which called us.
  spawnDetached(st->ex, vouch(st, key));
}

}  // namespace yarvo::overlay::coordtask
