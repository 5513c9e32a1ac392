#pragma once
// An instance of the coordination service on loopback (the server's own
// front and router, a store of SQLite or PostgreSQL, a clock the test
// moves), accounts and network keys put straight into the store, and a
// relay client over Beast's WebSocket.
#include <atomic>

#include "helpers.h"
#include "server/coord.h"
#include "server/coord_store.h"
#include "server/router.h"

namespace yarvo::test {

struct coordNode {
  std::string key, token, addr4, addr6, name;
  // Turns the 64 hex digits used in JSON into the 32 raw bytes.
  std::string raw() const {
    std::string r;
    yarvo::hexDecode(key, r);
    return r;
  }
};

// The same number gives the same key every time, so a test can register a node again, or name it
// to another instance, by its number alone.
inline std::string nodeKey(int i) {
  std::string k = srv::sha256Hex("node " + std::to_string(i));
  return k;
}

class coordInstance {
 public:
  // dbURL: "sqlite:..." or "postgresql://...".
  coordInstance(const std::string& dbURL, std::function<void(srv::coordConfig&)> tweak = {}) : pool(2) {
    // Failures are thrown because googletest's ASSERT cannot be used in a constructor.
    auto s = srv::openStore(dbURL);
    if (s.err) throw std::runtime_error(s.err.message());
    store = std::move(s.value);
    auto f = srv::front::listen(pool, "127.0.0.1:0", {});
    if (f.err) throw std::runtime_error(f.err.message());
    fr = f.value;
    srv::acctConfig ac;
    ac.publicURL = "http://" + fr->address();
    acct = std::make_shared<srv::acctService>(ac, store);
    srv::coordConfig c;
    c.stun = {"127.0.0.1:3478"};
    // A starts-with test that matches both spellings of the scheme, "postgres" and "postgresql".
    // With SQLite, pgURL keeps its default.
    if (dbURL.rfind("postgres", 0) == 0) c.pgURL = dbURL;
    // Real time plus an offset, so this clock runs on by itself and a test only shifts it. The
    // account service above is not given this clock and does not see the shift.
    c.now = [this] { return srv::wallMillis() + skew.load(); };
    if (tweak) tweak(c);
    coord = std::make_shared<srv::coordService>(c, store);
    // Started before serve(), so no request can reach a service that is not running yet.
    if (auto e = coord->start(pool.first())) throw std::runtime_error(e.message());
    fr->serve(srv::newRouter(acct, "/r", coord), coord->relay());
    base = "http://" + fr->address() + "/r/coord";
  }
  ~coordInstance() {
    // Both stop taking work first, then what is under way is drained, then the pool ends. The
    // store closes last because draining work may still use it.
    coord->stop();
    fr->stop();
    // Nothing may be left in the blocking pool when the contexts go.
    fr->drain(std::chrono::seconds(10));
    coord->drain(std::chrono::seconds(10));
    pool.stop();
    pool.wait();
    store->close();
  }

  std::int64_t account(const std::string& sub) {
    auto a = store->upsertAccount("https://issuer.test", sub, sub + "@example.com", sub, srv::wallMillis());
    return a.value.id;
  }
  // Returns the key itself while the store gets only its hash. The expiry counts from the real
  // time without skew, and a negative life makes a key that has already expired.
  std::string authKey(std::int64_t accountID, std::int64_t life = 3600 * 1000) {
    std::string k = srv::randomHex(32);
    store->putAuthKey(srv::sha256Hex(k), accountID, srv::wallMillis() + life);
    return k;
  }

  // from: an X-Forwarded-For address, for a test that trusts loopback as a front.
  fetchReply post(IoFixture& io, const std::string& call, const json& body, const std::string& token = "",
                  const std::string& from = "") {
    std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace_back("Authorization", "Node " + token);
    if (!from.empty()) h.emplace_back("X-Forwarded-For", from);
    return test::call(io, "POST", base + "/" + call, h, body.dump());
  }
  fetchReply poll(IoFixture& io, const std::string& token, std::int64_t v, const std::string& from = "") {
    std::vector<std::pair<std::string, std::string>> h{{"Authorization", "Node " + token}};
    if (!from.empty()) h.emplace_back("X-Forwarded-For", from);
    return test::call(io, "GET", base + "/poll?v=" + std::to_string(v), h);
  }
  // Registers with a fresh network key of the account; fails the test otherwise.
  coordNode reg(IoFixture& io, int i, const std::string& name, std::int64_t accountID) {
    auto r = post(io, "register", {{"node_key", nodeKey(i)}, {"host_name", name}, {"auth_key", authKey(accountID)}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {};
    return {nodeKey(i), j.value("node_token", ""), j.value("addr4", ""), j.value("addr6", ""), name};
  }

  // The first member, so it is destroyed after the front and the services that use it.
  ioPool pool;
  std::shared_ptr<srv::Store> store;
  std::shared_ptr<srv::front> fr;
  std::shared_ptr<srv::acctService> acct;
  std::shared_ptr<srv::coordService> coord;
  std::string base;
  // Milliseconds added to the service's clock; atomic because pool threads read it.
  std::atomic<std::int64_t> skew{0};
};

// A node's relay connection.
class relayClient {
 public:
  // receiveBuffer: SO_RCVBUF before connecting (0: the system's), so a
  // client that never reads stalls the server's writes after little data.
  relayClient(IoFixture& io, const std::string& hostPort, const std::string& token, int receiveBuffer = 0)
      : io_(io), ws_(io.io) {
    status = io.run(open(this, hostPort, token, receiveBuffer));
  }
  // Sends one binary message; false when the connection is gone.
  bool send(const std::string& frame) { return io_.run(write(this, frame)); }
  // The next message within the time, or nullopt.
  std::optional<std::string> next(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
    return io_.run(read(this, within));
  }
  void close() {
    io_.run([](relayClient* c) -> awaitable<void> {
      auto [ec] = co_await c->ws_.async_close(srv::beast::websocket::close_code::normal, useAwait);
      (void)ec;
    }(this));
  }
  ~relayClient() { io_.run(shut(this)); }
  int status = 0;  // 101 when upgraded, else the HTTP status

 private:
  static awaitable<int> open(relayClient* c, std::string hostPort, std::string token, int receiveBuffer) {
    auto colon = hostPort.rfind(':');
    asio::ip::tcp::endpoint ep(asio::ip::make_address(hostPort.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))));
    if (receiveBuffer > 0) {
      auto& sock = srv::beast::get_lowest_layer(c->ws_).socket();
      error_code ec;
      sock.open(ep.protocol(), ec);
      sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    }
    auto [cec] = co_await srv::beast::get_lowest_layer(c->ws_).async_connect(ep, useAwait);
    if (cec) co_return 0;
    c->ws_.set_option(srv::beast::websocket::stream_base::decorator([token](srv::beast::websocket::request_type& r) {
      if (!token.empty()) r.set(srv::http::field::authorization, "Node " + token);
    }));
    srv::beast::websocket::response_type res;
    auto [hec] = co_await c->ws_.async_handshake(res, hostPort, "/r/coord/relay", useAwait);
    c->ws_.binary(true);
    co_return hec ? static_cast<int>(res.result_int()) : 101;
  }
  static awaitable<void> shut(relayClient* c) {
    error_code ec;
    srv::beast::get_lowest_layer(c->ws_).socket().close(ec);
    if (!c->got_) co_return;
    while (co_await c->got_->receive()) {
    }
  }
  static awaitable<bool> write(relayClient* c, std::string frame) {
    auto [ec, n] = co_await c->ws_.async_write(asio::buffer(frame), useAwait);
    (void)n;
    co_return !ec;
  }
  static awaitable<std::optional<std::string>> read(relayClient* c, std::chrono::milliseconds within) {
    if (!c->pending_) {
      c->pending_ = std::make_shared<std::optional<std::string>>();
      c->got_ = std::make_shared<Channel<std::string>>(c->io_.ex(), 1024);
      asio::co_spawn(c->io_.io, reader(c), asio::detached);
    }
    auto r = co_await receiveFor(*c->got_, within);
    if (!r.item) co_return std::nullopt;
    co_return std::move(*r.item);
  }
  static awaitable<void> reader(relayClient* c) {
    auto ch = c->got_;
    for (;;) {
      srv::beast::flat_buffer b;
      auto [ec, n] = co_await c->ws_.async_read(b, useAwait);
      if (ec) break;
      ch->trySend(srv::beast::buffers_to_string(b.data()));
    }
    ch->close();
  }

  IoFixture& io_;
  srv::beast::websocket::stream<srv::beast::tcp_stream> ws_;
  std::shared_ptr<std::optional<std::string>> pending_;
  std::shared_ptr<Channel<std::string>> got_;
};

// Data written before address holds existed (schema version 3): two nodes
// of one account in each other's sets, and the address row of a node that
// signed out (which that version never freed). "" or what failed.
inline std::string seedBeforeHolds(srv::sqlDB& d, bool pg) {
  std::vector<std::string> sqls = {
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)",
      "INSERT INTO schema_migrations (version) VALUES (1), (2), (3)",
      std::string("CREATE TABLE accounts (id ") + (pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT") +
          ", issuer TEXT NOT NULL, sub TEXT NOT NULL, email TEXT NOT NULL, name TEXT NOT NULL, created BIGINT NOT NULL, "
          "UNIQUE (issuer, sub))",
      "CREATE TABLE pending (state_hash TEXT PRIMARY KEY, challenge TEXT NOT NULL, port INTEGER NOT NULL, "
      "device TEXT NOT NULL, nonce TEXT NOT NULL, verifier TEXT NOT NULL, expires BIGINT NOT NULL)",
      "CREATE TABLE codes (code_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
      "challenge TEXT NOT NULL, device TEXT NOT NULL, expires BIGINT NOT NULL)",
      "CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
      "device TEXT NOT NULL, created BIGINT NOT NULL, revoked BIGINT)",
      "CREATE TABLE auth_keys (key_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
      "expires BIGINT NOT NULL)",
      "CREATE TABLE coord_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
      "CREATE TABLE coord_addrs (node_key TEXT PRIMARY KEY, idx BIGINT NOT NULL UNIQUE)",
      "CREATE TABLE coord_names (host_name TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id))",
      "CREATE TABLE coord_nodes (node_key TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id), "
      "host_name TEXT NOT NULL UNIQUE, token_hash TEXT NOT NULL UNIQUE, addr_idx BIGINT NOT NULL, "
      "endpoints TEXT NOT NULL, online_until BIGINT NOT NULL, online INTEGER NOT NULL, relay TEXT NOT NULL, "
      "created BIGINT NOT NULL)",
      "CREATE INDEX coord_nodes_online ON coord_nodes (online, online_until)",
      "CREATE TABLE coord_peers (node_key TEXT NOT NULL, peer_key TEXT NOT NULL, active BIGINT NOT NULL, "
      "PRIMARY KEY (node_key, peer_key))",
      "CREATE INDEX coord_peers_peer ON coord_peers (peer_key)",
      "CREATE INDEX coord_peers_active ON coord_peers (active)",
      "CREATE TABLE relay_rooms (room TEXT PRIMARY KEY, owner TEXT NOT NULL, created BIGINT NOT NULL)",
      "INSERT INTO accounts (id, issuer, sub, email, name, created) VALUES (1, 'https://issuer.test', 'ann', "
      "'ann@example.com', 'ann', 0)",
  };
  for (const auto& sql : sqls)
    if (auto r = d.query(sql); r.err) return sql + ": " + r.err.message();
  std::vector<std::pair<std::string, std::vector<srv::sqlValue>>> rows;
  for (int i : {1, 2}) {
    std::string name = "yarvo-10000000" + std::to_string(i);
    rows.push_back({"INSERT INTO coord_addrs (node_key, idx) VALUES ($1, $2)", {nodeKey(i), std::int64_t{100 + i}}});
    rows.push_back({"INSERT INTO coord_names (host_name, account) VALUES ($1, 1)", {name}});
    rows.push_back({"INSERT INTO coord_nodes (node_key, account, host_name, token_hash, addr_idx, endpoints, "
                    "online_until, online, relay, created) VALUES ($1, 1, $2, $3, $4, '[]', 0, 0, '', 0)",
                    {nodeKey(i), name, srv::sha256Hex("token" + std::to_string(i)), std::int64_t{100 + i}}});
  }
  for (auto [x, y] : {std::pair{1, 2}, std::pair{2, 1}})
    rows.push_back({"INSERT INTO coord_peers (node_key, peer_key, active) VALUES ($1, $2, $3)",
                    {nodeKey(x), nodeKey(y), srv::wallMillis()}});
  rows.push_back({"INSERT INTO coord_addrs (node_key, idx) VALUES ($1, 177)", {nodeKey(3)}});
  for (const auto& [sql, args] : rows)
    if (auto r = d.query(sql, args); r.err) return sql + ": " + r.err.message();
  return {};
}

// After the upgrade the nodes keep working, their pair stays past the
// minute an unconfirmed lookup gets, and the signed-out key gets its
// address back (its hold starts at the upgrade).
inline void checkAfterHolds(coordInstance& s, IoFixture& io) {
  auto body = [](const fetchReply& r) { return json::parse(r.body, nullptr, false); };
  EXPECT_EQ(s.store->schemaVersion(), 9);
  auto one = s.post(io, "lookup", {{"host_name", "yarvo-100000002"}}, "token1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(body(one)["peer"]["addrs"][0], "100.64.0.102");
  auto p = body(s.poll(io, "token2", 0));
  ASSERT_EQ(p["peers"].size(), 1u) << p.dump();
  ASSERT_EQ(s.post(io, "endpoints", {{"endpoints", json::array()}, {"handshakes", json::array()}}, "token2").status,
            200);
  srv::coordStore db(s.store);
  ASSERT_FALSE(db.sweep(srv::wallMillis() + 120000, 0, srv::wallMillis() + 60000, 1000).err);
  EXPECT_TRUE(db.linked(nodeKey(1), nodeKey(2)).value);
  auto back = s.reg(io, 3, "yarvo-100000003", s.account("ann"));
  EXPECT_EQ(back.addr4, "100.64.0.177");
}

}  // namespace yarvo::test
