#include "server/coord.h"

#include <boost/asio/ip/address.hpp>

#include "codec/addr_group.h"
#include "log/log.h"
#include "server/coord_state.h"
#include "server/request.h"

namespace yarvo::server {

using json = nlohmann::json;

// The initialisers lean on the order of the members in the class: c before the limiters, which
// read their window from it, and store before db, which takes s by move and would leave store
// empty if it came first.
coordService::state::state(coordConfig cfg, std::shared_ptr<Store> s)
    : c(std::move(cfg)), store(s), db(std::move(s)), lookupLimiter(c.t.limitWindow), registerLimiter(c.t.limitWindow) {
  // Versions of different instances (and runs) must not meet by chance: a
  // poll that comes with another instance's version gets the full set.
  std::string r = randomHex(3);
  // The random part sits above bit 28, which leaves 268435456 steps before a count reaches the
  // next possible start. Example: "00000a" gives 10 << 28 = 2684354560. The cast comes before the
  // shift because unsigned long has only 32 bits on some platforms.
  version = static_cast<std::int64_t>(std::stoul(r, nullptr, 16)) << 28;
}

bool coordService::state::allowNewKey(std::int64_t account, std::int64_t now, std::int64_t& wait) {
  std::lock_guard lk(keysMu);
  auto& times = newKeys[account];
  std::int64_t window = c.t.newKeyWindow.count();
  std::erase_if(times, [&](std::int64_t t) { return now - t >= window; });
  if (static_cast<int>(times.size()) >= c.limits.newKeysPerAccount) {
    wait = times.empty() ? window : window - (now - *std::min_element(times.begin(), times.end()));
    return false;
  }
  times.push_back(now);  // the sweep forgets accounts whose times ran out
  return true;
}

// Gives the one spelling used for comparing and storing, or an empty string when the name is not
// valid. The length 15 is the 6 characters of "yarvo-" plus 9 digits, so "Yarvo-123456789" becomes
// "yarvo-123456789".
std::string canonicalName(const std::string& name) {
  if (name.size() != 15) return {};
  std::string out;
  for (char ch : name) out += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (out.compare(0, 6, "yarvo-") != 0) return {};
  for (std::size_t i = 6; i < out.size(); ++i)
    if (out[i] < '0' || out[i] > '9') return {};
  return out;
}

// For sentences shown to people: "yarvo-123456789" becomes "123 456 789". An ID of another length
// comes back ungrouped.
std::string groupedID(const std::string& hostName) {
  std::string id = hostName.size() > 6 ? hostName.substr(6) : hostName;
  if (id.size() != 9) return id;
  return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
}

namespace {

// The sentence is for the user and may be reworded; the code is the short fixed name that tells
// one refusal from another under the same status.
httpReply fail(http::status st, const std::string& code, const std::string& sentence, const httpRequest& req) {
  return jsonAnswer(st, json{{"error", sentence}, {"code", code}}.dump(), req);
}
httpReply badRequest(const httpRequest& req) {
  return fail(http::status::bad_request, "bad_request", "The request is not valid.", req);
}
}  // namespace

httpReply storeDown(const httpRequest& req) {
  return fail(http::status::service_unavailable, "unavailable", kStoreBusy, req);
}
httpReply tooMany(const httpRequest& req, const char* limit) {
  limitHits::global().fired(limit);
  auto r = fail(http::status::too_many_requests, "rate_limited",
                "Too many requests from this PC. Wait a minute and try again.", req);
  r.set(http::field::retry_after, "60");
  return r;
}
httpReply badToken(const httpRequest& req) {
  return fail(http::status::unauthorized, "bad_token",
              "The Yarvo server does not know this PC's registration any more.", req);
}

// An empty result means no token: the header is absent, has another scheme, or has nothing after
// "Node ".
std::string nodeToken(const httpRequest& req) {
  auto h = req[http::field::authorization];
  if (h.size() > 5 && (h.substr(0, 5) == "Node " || h.substr(0, 5) == "node ")) return std::string(h.substr(5));
  return {};
}

namespace {

// 64 hex digits of a 32-byte key, lower-cased; empty when not.
std::string canonicalKey(const json& v) {
  // A missing field arrives here as JSON null and so counts as no key.
  if (!v.is_string()) return {};
  std::string s = v.get<std::string>();
  if (s.size() != 64) return {};
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return {};
  }
  return s;
}

std::string addr4(std::int64_t idx) {
  return "100." + std::to_string(64 + (idx >> 16)) + "." + std::to_string((idx >> 8) & 0xff) + "." +
         std::to_string(idx & 0xff);
}

// Puts the index into the last four bytes, highest byte first. With the prefix "fd00:1:2" the
// index 70000 (hex 11170) gives fd00:1:2::1:1170. The prefix comes without its "::"; one that does
// not parse gives an empty string.
std::string addr6(const std::string& ula, std::int64_t idx) {
  boost::system::error_code ec;
  auto base = asio::ip::make_address_v6(ula + "::", ec);
  if (ec) return {};
  auto b = base.to_bytes();
  for (int i = 0; i < 4; ++i) b[15 - i] = static_cast<unsigned char>((idx >> (8 * i)) & 0xff);
  return asio::ip::address_v6(b).to_string();
}

// "ip:port" or "[v6]:port", in their canonical text; empty when not one.
std::string canonicalEndpoint(const std::string& s) {
  if (s.size() > 64) return {};
  // The last colon, since an IPv6 address has colons of its own.
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  bool v6 = host.front() == '[';
  if (v6) {
    if (host.size() < 3 || host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
  }
  // Checked before stoul, which throws on text without digits or on a number too large for it.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return {};
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return {};
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  // Brackets and address family must agree. "::1:80" splits into host "::1" and port "80", but
  // without brackets it is refused.
  if (ec || a.is_v6() != v6 || a.is_unspecified() || a.is_multicast()) return {};
  return v6 ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

json addressAnswer(const coordService::state& st, const nodeRow& n) {
  return {{"addr4", addr4(n.idx)}, {"addr6", addr6(st.ula, n.idx)}, {"host_name", n.hostName},
          {"stun", st.c.stun},     {"relay", st.c.relayName}};
}

// ---- register

awaitable<httpReply> registerCall(coordPtr st, const httpRequest& req, std::string addr) {
  if (!st->registerLimiter.allow("register", addressGroup(addr, st->ula), st->c.limits.registers, st->c.now()))
    co_return tooMany(req, "coord-register");
  auto body = json::parse(req.body(), nullptr, false);
  if (!body.is_object()) co_return badRequest(req);
  std::string key = canonicalKey(body.value("node_key", json()));
  std::string name = body.contains("host_name") && body["host_name"].is_string()
                         ? canonicalName(body["host_name"].get<std::string>())
                         : std::string();
  if (key.empty()) co_return badRequest(req);
  if (name.empty())
    co_return fail(http::status::bad_request, "bad_name", "The PC's name must be \"yarvo-\" and nine digits.", req);
  std::string token = nodeToken(req);
  std::string authKey = body.contains("auth_key") && body["auth_key"].is_string() ? body["auth_key"].get<std::string>()
                                                                                  : std::string();
  std::string fresh;  // the new token, when one is given out
  struct out {
    Error err;
    int status = 200;
    registerResult r;
    std::int64_t wait = 0;  // for too many new keys
  };
  out o;
  if (!token.empty()) {
    o = co_await offload([st, th = sha256Hex(token), key, name]() -> out {
      auto n = st->db.byToken(th);
      if (n.err) return {n.err, 503, {}};
      if (!n.value || n.value->key != key) return {Error::none(), 401, {}};
      auto r = st->db.reregister(*n.value, name, st->c.now(), st->c.t.addrHold.count());
      return {r.err, 200, std::move(r.value)};
    });
  } else {
    if (authKey.empty() || authKey.size() > 256) co_return badRequest(req);
    fresh = randomHex(32);
    o = co_await offload([st, kh = sha256Hex(authKey), th = sha256Hex(fresh), key, name]() -> out {
      auto k = st->store->authKey(kh, st->c.now());
      if (k.err) return {k.err, 503, {}};
      if (!k.value) return {Error::none(), 410, {}};
      registerRules rules;
      rules.maxNodes = st->c.limits.nodesPerAccount;
      rules.candidates = st->c.limits.addrCandidates;
      rules.pool = st->c.limits.addrPool;
      rules.hold = st->c.t.addrHold.count();
      std::int64_t wait = 0;
      rules.newKey = [&st, &wait, account = k.value->accountID] { return st->allowNewKey(account, st->c.now(), wait); };
      auto r = st->db.registerByAccount(key, name, k.value->accountID, th, st->c.now(), rules);
      return {r.err, 200, std::move(r.value), wait};
    });
  }
  if (o.err) {
    logrf("coord-store", "coord register: {}", o.err.message());
    co_return storeDown(req);
  }
  if (o.status == 401) co_return badToken(req);
  if (o.status == 410)
    co_return fail(http::status::unauthorized, "key_expired",
                   "The network key is not valid any more. Yarvo gets a new one.", req);
  if (o.r.k == registerResult::nameTaken)
    co_return fail(http::status::conflict, "name_taken",
                   "The ID " + groupedID(name) + " is already used by a PC of another account.", req);
  if (o.r.k == registerResult::tooManyNodes) {
    limitHits::global().fired("coord-nodes");
    co_return fail(http::status::forbidden, "too_many_nodes", "This account has too many PCs on this Yarvo server.",
                   req);
  }
  if (o.r.k == registerResult::tooManyKeys) {
    limitHits::global().fired("coord-new-keys");
    auto r = fail(http::status::too_many_requests, "too_many_keys",
                  "Too many new PCs for this account in the last hour. Try again later.", req);
    r.set(http::field::retry_after, std::to_string(std::max<std::int64_t>(1, (o.wait + 999) / 1000)));
    co_return r;
  }
  if (o.r.k == registerResult::removed)
    co_return fail(http::status::forbidden, "removed",
                   "This PC was removed from your account on another PC. Sign in again to add it back.", req);
  if (o.r.k == registerResult::noAddress) {
    limitHits::global().fired("coord-addresses");
    logRepeated("coord-addresses", "coord register: no overlay address left");
    auto r = fail(http::status::service_unavailable, "no_address",
                  "The Yarvo server has no overlay address left. Try again later.", req);
    r.set(http::field::retry_after, "600");
    co_return r;
  }
  // What the PC says of itself, for the account's list: a failure here
  // costs the list a name, never the registration.
  std::optional<std::string> pc;
  if (body.contains("name")) pc = pcName(body["name"]);
  if (std::string os = pcOS(body.value("os", json())); pc || !os.empty()) {
    auto e = co_await offload([st, k = o.r.node.key, pc, os] { return st->db.describe(k, pc, os); });
    if (e) logrf("coord-store", "coord describe: {}", e.message());
  }
  wakeNodes(st, o.r.wake);
  json a = addressAnswer(*st, o.r.node);
  if (!fresh.empty()) a["node_token"] = fresh;
  co_return jsonAnswer(http::status::ok, a.dump(), req);
}

// ---- endpoints, lookup, deregister

// A node that sends "handshakes" (even empty) tells the server of the first
// WireGuard handshake with each peer; from the looked-up node that confirms
// the pair a lookup made, and pairs it does not confirm end a minute after
// the lookup.
awaitable<httpReply> endpointsCall(coordPtr st, const httpRequest& req, nodeRow n, std::string addr) {
  auto body = json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("endpoints") || !body["endpoints"].is_array() ||
      body["endpoints"].size() > 32)
    co_return badRequest(req);
  bool reports = body.contains("handshakes");
  std::vector<std::string> shook;
  if (reports) {
    const auto& h = body["handshakes"];
    if (!h.is_array() || h.size() > 64) co_return badRequest(req);
    for (const auto& k : h) {
      std::string c = canonicalKey(k);
      if (c.empty()) co_return badRequest(req);
      if (c != n.key) shook.push_back(std::move(c));
    }
  }
  json list = json::array();
  for (const auto& e : body["endpoints"]) {
    std::string c = e.is_string() ? canonicalEndpoint(e.get<std::string>()) : std::string();
    if (c.empty()) co_return badRequest(req);
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  }
  auto r = co_await offload([st, k = n.key, text = list.dump(), addr, reports, shook]() -> Result<std::vector<std::string>> {
    if (auto e = st->db.confirm(k, shook, st->c.now())) return {{}, e};
    return st->db.setEndpoints(k, text, addr, reports);
  });
  if (r.err) {
    logrf("coord-store", "coord endpoints: {}", r.err.message());
    co_return storeDown(req);
  }
  wakeNodes(st, r.value);
  co_return jsonAnswer(http::status::ok, "{}", req);
}

awaitable<httpReply> lookupCall(coordPtr st, const httpRequest& req, nodeRow n, std::string addr) {
  // Per node and per account: throw-away nodes of one account share its
  // allowance, so walking the IDs costs accounts, not registrations.
  if (!st->lookupLimiter.allow("lookup", n.key, st->c.limits.lookups, st->c.now()))
    co_return tooMany(req, "coord-lookup");
  if (!st->lookupLimiter.allow("lookup-account", std::to_string(n.account), st->c.limits.accountLookups, st->c.now()))
    co_return tooMany(req, "coord-lookup-account");
  auto body = json::parse(req.body(), nullptr, false);
  if (!body.is_object()) co_return badRequest(req);
  std::string name, key;
  if (body.contains("host_name")) {
    name = body["host_name"].is_string() ? canonicalName(body["host_name"].get<std::string>()) : std::string();
    if (name.empty())
      co_return fail(http::status::bad_request, "bad_name", "An ID is \"yarvo-\" and nine digits.", req);
  } else if (body.contains("node_key")) {
    key = canonicalKey(body["node_key"]);
    if (key.empty()) co_return badRequest(req);
  } else {
    co_return badRequest(req);
  }
  struct out {
    Error err;
    std::optional<nodeRow> peer;
  };
  auto o = co_await offload([st, name, key, me = n.key]() -> out {
    auto p = name.empty() ? st->db.byKey(key) : st->db.byName(name);
    if (p.err || !p.value) return {p.err, std::nullopt};
    if (p.value->key != me) {
      if (auto e = st->db.link(me, p.value->key, st->c.now())) return {e, std::nullopt};
    }
    return {Error::none(), p.value};
  });
  if (o.err) {
    logrf("coord-store", "coord lookup: {}", o.err.message());
    co_return storeDown(req);
  }
  if (!o.peer) co_return fail(http::status::not_found, "not_found", "No PC is signed in with this ID.", req);
  // Both polls answer: the asker's set grew, and the peer must know the
  // asker's key before the first handshake arrives.
  if (o.peer->key != n.key) wakeNodes(st, {n.key, o.peer->key});
  co_return jsonAnswer(http::status::ok, "{\"peer\":" + peerJSON(*st, *o.peer, st->c.now(), addr) + "}", req);
}

awaitable<httpReply> deregisterCall(coordPtr st, const httpRequest& req, nodeRow n) {
  auto r = co_await offload([st, k = n.key] { return st->db.deregister(k, st->c.now(), st->c.t.addrHold.count()); });
  if (r.err) {
    logrf("coord-store", "coord deregister: {}", r.err.message());
    co_return storeDown(req);
  }
  wakeNodes(st, r.value);
  wakeLocal(*st, {n.key});
  dropRelay(*st, n.key);  // the token stops working for the relay too
  co_return jsonAnswer(http::status::ok, "{}", req);
}

}  // namespace

namespace {

// Private, shared, loopback and link-local addresses: reachable only on the
// node's own network, so only peers from its public address may learn them.
bool lanEndpoint(const std::string& ep) {
  std::string host = ep.substr(0, ep.rfind(':'));
  auto ip = parseIP(host);
  if (!ip) return true;
  const auto& b = ip->b;
  if (!ip->v6)
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  bool loop = true;
  for (int i = 0; i < 15; ++i) loop = loop && b[i] == 0;
  return (loop && b[15] == 1) || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

std::string peerJSON(const coordService::state& st, const nodeRow& n, std::int64_t now, const std::string& viewer) {
  auto eps = json::parse(n.endpoints, nullptr, false);
  if (!eps.is_array()) eps = json::array();
  bool sameNet = !viewer.empty() && !n.publicAddr.empty() &&
                 addressGroup(viewer, st.ula) == addressGroup(n.publicAddr, st.ula);
  if (!sameNet) {
    // The address we see the node call from is reachable from wherever we
    // are, private or not (a server on a company or home network, a lab);
    // its other private addresses are not.
    auto seenFrom = parseIP(n.publicAddr);
    json pub = json::array();
    for (const auto& e : eps) {
      if (!e.is_string()) continue;
      const auto& ep = e.get_ref<const std::string&>();
      auto host = parseIP(ep.substr(0, ep.rfind(':')));
      bool seen = seenFrom && host && host->v6 == seenFrom->v6 && host->b == seenFrom->b;
      if (seen || !lanEndpoint(ep)) pub.push_back(e);
    }
    eps = std::move(pub);
  }
  return json{{"node_key", n.key},
              {"host_name", n.hostName},
              {"addrs", {addr4(n.idx), addr6(st.ula, n.idx)}},
              {"endpoints", eps},
              {"relay", n.relay.empty() ? "" : st.c.relayName},
              {"online", n.onlineUntil > now}}
      .dump();
}

std::uint64_t coordService::addressCandidates() const { return st_->db.candidatesTried(); }

coordService::coordService(coordConfig c, std::shared_ptr<Store> s)
    : st_(std::make_shared<state>(std::move(c), std::move(s))) {}

coordService::~coordService() { stop(); }

// Loads the address prefix, settles the relay records and starts the upkeep last, so a failed
// start leaves no maintain coroutine behind. With pgURL set the relay records are not cleared,
// since other instances may be holding theirs.
Error coordService::start(Executor ex) {
  auto p = st_->db.ulaPrefix();
  if (p.err) return p.err;
  st_->ula = p.value;
  if (st_->c.pgURL.empty()) {
    // One instance: whatever relay connections the last run held are gone.
    if (auto e = st_->db.clearRelays()) return e;
  } else if (auto e = startListener(st_)) {
    return e;
  }
  spawnDetached(ex, maintain(st_));
  return Error::none();
}

namespace {

// Not a coroutine: picks the call's own coroutine, so a call's frame holds
// nothing of the others.
awaitable<httpReply> nodeCall(coordPtr st, const httpRequest& req, const std::string& call, nodeRow n,
                              std::string addr) {
  if (call == "endpoints") return endpointsCall(std::move(st), req, std::move(n), std::move(addr));
  if (call == "lookup") return lookupCall(std::move(st), req, std::move(n), std::move(addr));
  if (call == "pcs") return pcsCall(std::move(st), req, std::move(n));
  if (call == "describe") return describeCall(std::move(st), req, std::move(n));
  if (call == "remove") return removeCall(std::move(st), req, std::move(n));
  return deregisterCall(std::move(st), req, std::move(n));
}

awaitable<httpReply> authed(coordPtr st, const httpRequest& req, std::string call, std::string addr) {
  std::string token = nodeToken(req);
  Result<std::optional<nodeRow>> n{std::nullopt, Error::none()};
  if (!token.empty() && token.size() <= 128)
    n = co_await offload([st, th = sha256Hex(token)] { return st->db.byToken(th); });
  if (n.err) {
    logrf("coord-store", "coord {}: {}", call, n.err.message());
    co_return storeDown(req);
  }
  if (!n.value) co_return badToken(req);
  co_return co_await nodeCall(std::move(st), req, call, std::move(*n.value), std::move(addr));
}

awaitable<httpReply> unauthed(coordPtr st, const httpRequest& req, std::string call, const std::string& peer) {
  bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
  static const std::vector<std::string> known = {"register", "endpoints", "poll",     "lookup", "deregister",
                                                 "relay",    "pcs",       "describe", "remove"};
  if (std::find(known.begin(), known.end(), call) == known.end())
    co_return fail(http::status::not_found, "not_found", "There is nothing at this address.", req);
  bool wantGet = call == "poll" || call == "relay" || call == "pcs";
  if ((wantGet && !get) || (!wantGet && !post))
    co_return fail(http::status::method_not_allowed, "bad_request", "This address does not take that kind of request.",
                   req);
  if (call == "relay")
    co_return fail(http::status::bad_request, "bad_request", "The relay takes WebSocket connections only.", req);
  co_return co_await registerCall(st, req, clientAddress(peer, std::string(req["X-Forwarded-For"]), st->c.trusted));
}

}  // namespace

awaitable<std::optional<httpReply>> coordService::handle(const httpRequest& req, const std::string& peer) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string base = st_->c.prefix + "/coord/";
  if (path.substr(0, base.size()) != base) co_return std::nullopt;
  std::string call(path.substr(base.size()));
  bool nodeCalls = (call == "endpoints" || call == "lookup" || call == "deregister" || call == "describe" ||
                    call == "remove")
                       ? req.method() == http::verb::post
                   : (call == "poll" || call == "pcs") ? req.method() == http::verb::get
                                                       : false;
  std::string addr = clientAddress(peer, std::string(req["X-Forwarded-For"]), st_->c.trusted);
  if (call == "poll" && nodeCalls) co_return co_await pollCall(st_, req, std::move(addr));
  co_return co_await (nodeCalls ? authed(st_, req, std::move(call), std::move(addr))
                                : unauthed(st_, req, std::move(call), peer));
}

}  // namespace yarvo::server
