#include "overlay/coord/link.h"

#include <future>

#include "overlay/coord/link_state.h"
#include "overlay/key/node_key.h"
#include "overlay/wg_link.h"

namespace yarvo::overlay {

namespace {

void say(const coordLink::State& st, const std::string& line) {
  if (st.cfg.log) st.cfg.log(line);
}

// One registration call and what its answer means for the link.
enum class regOutcome { done, retry, again, fatal };

awaitable<regOutcome> registerOnce(std::shared_ptr<coordLink::State> st, Clock::time_point deadline, Error& err,
                                   Clock::duration& wait) {
  std::string name = st->cfg.pcName ? st->cfg.pcName() : std::string();
  nlohmann::json body{{"node_key", keyHex(st->publicKey)}, {"host_name", st->cfg.hostName}, {"name", name}};
  if (!st->cfg.os.empty()) body["os"] = st->cfg.os;
  if (st->token.empty()) body["auth_key"] = st->authKey;
  auto callDeadline = std::min(deadline, Clock::now() + st->cfg.timing.request);
  auto r = co_await coordCall(st->url, "POST", "/coord/register", st->token, body, callDeadline, &st->stop);
  if (st->closed) co_return regOutcome::fatal;
  if (r.status == 200 && r.err.ok()) {
    auto a = parseRegister(r.body);
    if (!a) {
      err = Error::of("coordination server sent a registration that could not be read");
      co_return regOutcome::retry;
    }
    if (!a->nodeToken.empty() && a->nodeToken != st->token) {
      auto dir = st->cfg.stateDir;
      auto tok = a->nodeToken;
      if (auto e = co_await offload([dir, tok] { return saveNodeToken(dir, tok); })) {
        err = e;
        co_return regOutcome::fatal;
      }
      st->token = a->nodeToken;
    }
    if (st->token.empty()) {
      err = Error::of("coordination server gave no node token");
      co_return regOutcome::retry;
    }
    bool moved = a->addr4 != st->addr4 || a->addr6 != st->addr6;
    st->addr4 = a->addr4;
    st->addr6 = a->addr6;
    st->relayName = a->relay;
    st->stun = a->stun;
    st->registered = true;
    st->healthy = true;
    st->generation++;
    if (moved && st->addresses) st->addresses(a->addr4, a->addr6);
    if (st->relay) st->relay->setToken(st->token);
    if (moved) say(*st, "Registered with the Yarvo network as " + st->cfg.hostName + " (" + a->addr4.to_string() + ")");
    coordtask::publish(*st);
    // A rename while this call was under way found no token to describe
    // the node with: the new name goes now. A failure leaves it to the
    // next registration.
    if (std::string now = st->cfg.pcName ? st->cfg.pcName() : std::string(); now != name) {
      nlohmann::json d{{"name", now}};
      if (!st->cfg.os.empty()) d["os"] = st->cfg.os;
      (void)co_await coordCall(st->url, "POST", "/coord/describe", st->token, d,
                               std::min(deadline, Clock::now() + st->cfg.timing.request), &st->stop);
    }
    co_return regOutcome::done;
  }
  if (r.status == 0 || r.err) {
    err = r.err ? r.err : Error::of("coordination server cannot be reached");
    co_return regOutcome::retry;
  }
  err = Error::of(r.error);
  if (r.status == 401 && r.code == "bad_token") {
    // The service no longer knows the token: the network key proves us anew.
    st->token.clear();
    auto dir = st->cfg.stateDir;
    co_await offload([dir] { return dropNodeToken(dir); });
    co_return st->triedAuth++ < 2 ? regOutcome::again : regOutcome::retry;
  }
  if (r.status == 401 && r.code == "key_expired") {
    if (!st->cfg.freshKey || st->renewals++ >= 2) co_return regOutcome::fatal;
    auto k = co_await st->cfg.freshKey();
    if (st->closed) co_return regOutcome::fatal;
    if (!k.ok() || k.value.empty()) {
      err = k.err ? k.err : Error::of("no fresh network key");
      co_return regOutcome::retry;
    }
    st->authKey = k.value;
    co_return regOutcome::again;
  }
  if (r.status == 409) {
    err = Error::of(r.error, errKind::exists);
    co_return regOutcome::fatal;
  }
  if (r.status == 403 && r.code == "removed") {
    st->removed = true;
    err = Error::of(r.error, errKind::removed);
    coordtask::publish(*st);
    co_return regOutcome::fatal;
  }
  // The account's bounds: the user reads the service's own sentence.
  if (r.status == 403 && r.code == "too_many_nodes") {
    err = Error::of(r.error, errKind::limited);
    co_return regOutcome::fatal;
  }
  if (r.status == 429) {
    if (r.code == "too_many_keys") err = Error::of(r.error, errKind::limited);
    wait = std::max(wait, r.retryAfter);
    co_return regOutcome::retry;
  }
  if (r.status >= 500) co_return regOutcome::retry;
  co_return regOutcome::fatal;
}

}  // namespace

namespace coordtask {

awaitable<Error> registerUntil(std::shared_ptr<coordLink::State> st, Clock::time_point deadline) {
  // One registration at a time: a second caller waits for the first's end.
  while (st->registering) {
    auto done = st->regDone;
    if (co_await sleepOr(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::seconds(1)), *done) &&
        st->registered)
      co_return Error::none();
    if (Clock::now() >= deadline) co_return Error::of("the node did not come up in time", errKind::timeout);
  }
  if (st->registered) co_return Error::none();
  st->registering = true;
  st->regDone = std::make_shared<Signal>(st->ex);
  st->triedAuth = 0;
  st->renewals = 0;
  Error err;
  auto backoff = st->cfg.timing.retryMin;
  for (;;) {
    if (st->closed) {
      err = Error::of("use of closed network connection", errKind::closed);
      break;
    }
    Clock::duration wait = backoff;
    auto out = co_await registerOnce(st, deadline, err, wait);
    if (out == regOutcome::done) {
      err = Error::none();
      break;
    }
    if (out == regOutcome::fatal) break;
    if (out == regOutcome::again) continue;
    if (Clock::now() + wait >= deadline) {
      if (err.ok()) err = Error::of("the node did not come up in time", errKind::timeout);
      break;
    }
    if (co_await sleepOr(wait, st->stop)) continue;
    backoff = std::min(backoff * 2, st->cfg.timing.retryMax);
  }
  st->registering = false;
  st->regDone->fire();
  if (err) co_return err;
  if (!st->tasksStarted) {
    st->tasksStarted = true;
    spawnDetached(st->ex, pollLoop(st));
    spawnDetached(st->ex, endpointLoop(st));
  }
  st->kick.trySend(1);
  co_return Error::none();
}

}  // namespace coordtask

coordLink::coordLink(coordNodeConfig c) : cfg_(std::move(c)) {}

coordLink::~coordLink() { close(); }

void coordLink::onAddresses(std::function<void(asio::ip::address_v4, asio::ip::address_v6)> f) {
  addresses_ = std::move(f);
}

Error coordLink::start(const SecretKey& key, const std::vector<nodePeerConfig>&,
                       std::function<void(std::vector<std::uint8_t>)> deliver) {
  if (st_) return errString("coordination: link already started");
  coordURL url;
  std::string why;
  if (!parseCoordURL(cfg_.controlURL, url, why)) return Error::of("coordination server URL: " + why);
  auto token = loadNodeToken(cfg_.stateDir);
  if (!token.ok()) return token.err;
  auto inner = newUdpBind(cfg_.ex, cfg_.listen);
  if (!inner.ok()) return inner.err;
  magicBindConfig bc{inner.value, key, cfg_.timing.path, cfg_.udpAllowed, cfg_.log};
  auto bind = magicBind::create(cfg_.ex, std::move(bc));
  if (!bind.ok()) {
    inner.value->close();
    return bind.err;
  }
  WgDeviceConfig dc;
  dc.privateKey = key;
  dc.timings = cfg_.timing.wg;
  auto dev = wgDevice::create(cfg_.ex, bind.value, std::move(dc));
  if (!dev.ok()) {
    inner.value->close();
    return dev.err;
  }
  auto st = std::make_shared<State>(cfg_);
  st->url = url;
  st->token = token.value;
  st->authKey = cfg_.authKey;
  st->publicKey = dev.value->publicKey();
  st->bind = bind.value;
  st->dev = dev.value;
  st->addresses = addresses_;
  relayTiming rt{cfg_.timing.relayRetryMin, cfg_.timing.relayRetryMax, cfg_.timing.request, std::chrono::seconds(20)};
  st->relay = std::make_shared<relayClient>(cfg_.ex, url, rt);
  dev.value->onPacket(std::move(deliver));
  std::weak_ptr<State> ws = st;
  dev.value->onUnknownPeer([ws](const Key32& k, const Endpoint& from) {
    if (auto s = ws.lock()) coordtask::unknownPeer(s, k, from);
  });
  st_ = st;
  asio::post(cfg_.ex, [st] {
    st->bind->setRelay(st->relay);
    st->dev->start();
    std::weak_ptr<State> w = st;
    st->relay->start([w](const Key32& from, Bytes payload) {
      if (auto s = w.lock()) s->bind->relayReceived(from, payload);
    });
    if (!st->token.empty()) st->relay->setToken(st->token);
  });
  return {};
}

void coordLink::send(std::span<const std::uint8_t> packet) {
  if (auto st = st_) st->dev->send(std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

std::vector<linkPeer> coordLink::peers() {
  auto st = st_;
  if (!st) return {};
  std::vector<linkPeer> out;
  {
    std::lock_guard lk(st->mu);
    out = st->peerView;
  }
  auto paths = st->bind->paths();
  auto now = Clock::now();
  for (auto& p : out)
    for (auto& path : paths) {
      if (path.key != p.publicKey) continue;
      p.direct = path.direct;
      if (path.relayed) {
        std::lock_guard lk(st->mu);
        p.relay = st->relayView;
      }
      // Packets from it a moment ago say more than the service's last word.
      if (now - path.lastReceived < std::chrono::seconds(30)) p.online = true;
    }
  return out;
}

std::string coordLink::backendState() {
  auto st = st_;
  if (!st) return "NoState";
  std::lock_guard lk(st->mu);
  return st->stateView;
}

awaitable<Error> coordLink::up(Clock::time_point deadline) {
  auto st = st_;
  if (!st) co_return Error::of("coordination: the link has not started");
  co_return co_await asio::co_spawn(st->ex, coordtask::registerUntil(st, deadline), asio::use_awaitable);
}

namespace {

awaitable<Error> lookupOn(std::shared_ptr<coordLink::State> st, nlohmann::json body, Clock::time_point deadline) {
  if (!st->registered) co_return Error::of("the node is not registered yet");
  auto r = co_await coordCall(st->url, "POST", "/coord/lookup", st->token, body, deadline, &st->stop);
  if (r.status == 0 || r.err) co_return r.err ? r.err : Error::of("coordination server cannot be reached");
  if (r.status != 200) {
    if (r.status == 401 && r.code == "bad_token") {
      st->registered = false;
      st->kick.trySend(1);
    }
    co_return Error::of(r.error);
  }
  auto it = r.body.find("peer");
  auto p = it == r.body.end() ? std::nullopt : parsePeer(*it);
  if (!p) co_return Error::of("coordination server sent a peer that could not be read");
  coordtask::applyPeer(*st, *p);
  coordtask::publish(*st);
  co_return Error::none();
}

awaitable<Error> deregisterOn(std::shared_ptr<coordLink::State> st, Clock::time_point deadline) {
  st->deregistered = true;
  Error err;
  if (!st->token.empty()) {
    auto r = co_await coordCall(st->url, "POST", "/coord/deregister", st->token, nlohmann::json::object(), deadline);
    if (r.status == 0 || r.err) err = r.err ? r.err : Error::of("coordination server cannot be reached");
    else if (r.status != 200 && r.code != "bad_token") err = Error::of(r.error);
  }
  st->token.clear();
  st->registered = false;
  st->relay->setToken("");  // the relay would refuse it from now on
  auto dir = st->cfg.stateDir;
  if (auto e = co_await offload([dir] { return dropNodeToken(dir); })) err = e;
  coordtask::publish(*st);
  co_return err;
}

}  // namespace

awaitable<Error> coordLink::lookup(std::string hostName, Clock::time_point deadline) {
  auto st = st_;
  if (!st) co_return Error::of("coordination: the link has not started");
  deadline = std::min(deadline, Clock::now() + cfg_.timing.request);
  co_return co_await asio::co_spawn(st->ex, lookupOn(st, nlohmann::json{{"host_name", hostName}}, deadline),
                                    asio::use_awaitable);
}

awaitable<Error> coordLink::deregister(Clock::time_point deadline) {
  auto st = st_;
  if (!st) co_return Error::none();
  deadline = std::min(deadline, Clock::now() + cfg_.timing.request);
  co_return co_await asio::co_spawn(st->ex, deregisterOn(st, deadline), asio::use_awaitable);
}

void coordLink::close() {
  auto st = st_;
  if (!st) return;
  // Waits (briefly) for the tasks to hear of it, so nothing of the link is
  // left waiting in a queue once close returns; inline on the link's thread.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::dispatch(st->ex, [st, done] {
    if (!st->closed) {
      st->closed = true;
      st->stop.fire();
      st->kick.close();
      st->relay->close();
      st->dev->close();
      st->bind->close();
      coordtask::publish(*st);
    }
    done->set_value();
  });
  f.wait_for(std::chrono::seconds(2));
}

std::shared_ptr<magicBind> coordLink::bind() const { return st_ ? st_->bind : nullptr; }
std::shared_ptr<wgDevice> coordLink::device() const { return st_ ? st_->dev : nullptr; }

awaitable<Error> lookupKeyOn(std::shared_ptr<coordLink::State> st, Key32 key) {
  co_return co_await lookupOn(st, nlohmann::json{{"node_key", keyHex(key)}}, Clock::now() + st->cfg.timing.request);
}

}  // namespace yarvo::overlay
