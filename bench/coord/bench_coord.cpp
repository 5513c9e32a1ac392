// The coordination service under 2,000 simulated nodes, all in this one
// process, against real yarvo-server processes: on SQLite (one server) and
// on PostgreSQL (two servers on one database, each node on one of them).
// Every node registers, holds a long-poll and a relay connection open;
// then each looks one other node up (half of them on the other instance),
// and 50 pairs push packets through the relay. Figures: lookup time
// (median, 95th percentile), server memory per idle node (RSS growth over
// the nodes), server CPU per relayed megabyte. Then a flood: 20 relay
// receivers that never read while their senders push at full rate, with
// the server's memory (RSS) and descriptors idle, during the flood and after
// the write deadline has ended the stalled connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../proc_figures.h"
#include "log/log.h"
#include "server/front.h"
#include "server/store.h"
#include "server/sql.h"
#include "server/util.h"
#include "task/iopool.h"

using namespace yarvo;
using namespace yarvo::server;


namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

using bench::openFiles;
using bench::rssKiB;

namespace {

// A fixed crew of kWorkers coroutines registers and looks up all kNodes nodes, so at most 48 such
// requests are in flight at once. The polls and relay connections instead get one coroutine per
// node. Nodes 0 to kPairs - 1 do the relay sending.
constexpr int kNodes = 2000, kWorkers = 48, kPairs = 50;

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for the server to bind.
int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct proc {
  pid_t pid = -1;
  std::string addr;
};

// The server's address is the -listen value (args[1]).
proc spawn(std::vector<std::string> args, const std::string& log) {
  proc p;
  p.addr = args[1];
  // argv points into the strings of args, which is taken by value and so stays alive until the
  // child has called execv. The list must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(YARVO_SERVER_BIN)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before the fork: the child must not allocate.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(YARVO_SERVER_BIN, argv.data());
    ::_exit(127);
  }
  ::close(fd);
  // Returns straight after the fork, when the server may not be listening yet; waitHealthy has to
  // come before any request.
  return p;
}

void stopProc(proc& p) {
  // A negative or zero pid would make kill() signal a whole group of processes, so a proc that was
  // never started, or was already stopped, is left alone.
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  p.pid = -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program name in parentheses and may itself hold spaces or parentheses.
  // Cutting after the last ')' leaves a text that starts at field 3, which is why the loop below
  // counts from 3.
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  long ut = 0, stt = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) ut = std::stol(f);
    if (i == 15) stt = std::stol(f);
  }
  // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks a second, 250 + 50
  // ticks give 3.0 seconds.
  return static_cast<double>(ut + stt) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct node {
  // key is the hex text sent at registration and raw the same key decoded, which goes in front of
  // relay frames. token is empty until registerWorker stores the server's answer.
  std::string key, raw, token, name;
  // Index into run::servers; this node's requests, poll and relay connection all go to that one
  // server.
  int inst = 0;
};

// State shared by the coroutines on all pool threads, hence the atomic counters. nodes gets its
// full size before the first coroutine starts and must not be resized after that, since they hold
// references into it.
struct run {
  std::vector<proc> servers;
  std::vector<node> nodes;
  std::atomic<bool> stop{false};
  std::atomic<long> polls{0}, relayBytes{0}, relayOpen{0};
  std::atomic<int> pollsOpen{0};
};

struct reply {
  // Stays 0 when no HTTP answer came back at all, so callers only need to compare with 200.
  int status = 0;
  std::string body;
};

// One keep-alive connection, from a source address of its own so the
// per-address registration limit sees many PCs, as behind many homes.
struct client {
  beast::tcp_stream s;
  beast::flat_buffer buf;
  std::string host;
  tcp::endpoint to, from;
  // True while the connection is believed usable; send() connects when it is false. One client
  // carries one request at a time, since the stream and buffer are shared by all its requests.
  bool up = false;
  client(Executor ex, tcp::endpoint t, tcp::endpoint f) : s(ex), host(t.address().to_string() + ":" + std::to_string(t.port())), to(t), from(f) {}
};

// Sends one request and reads its answer, reusing the open connection. If writing or reading
// fails, a second attempt is made on a new connection, because the server may have closed an idle
// one. The same request can therefore reach the server twice. A failed connect is not retried.
awaitable<reply> send(client& c, http::verb v, std::string target, std::string token, std::string body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!c.up) {
      error_code ec;
      // The old descriptor has to go first: open() fails on a socket that is still open, and the
      // new one must be bound to the source address before it connects.
      c.s.socket().close(ec);
      c.s.socket().open(tcp::v4(), ec);
      c.s.socket().bind(c.from, ec);
      auto [cec] = co_await c.s.async_connect(c.to, useAwait);
      if (cec) co_return reply{};
      c.up = true;
      // Bytes left from the broken connection would otherwise be parsed as the start of the next
      // answer.
      c.buf.clear();
    }
    http::request<http::string_body> r{v, target, 11};
    r.set(http::field::host, c.host);
    if (!token.empty()) r.set(http::field::authorization, "Node " + token);
    if (!body.empty()) r.set(http::field::content_type, "application/json");
    r.body() = body;
    r.prepare_payload();
    // One deadline covers both the write and the read, so a long-poll has to be answered within 40
    // seconds or it counts as a failed attempt.
    c.s.expires_after(std::chrono::seconds(40));
    auto [wec, wn] = co_await http::async_write(c.s, r, useAwait);
    (void)wn;
    http::response<http::string_body> res;
    if (!wec) {
      auto [rec, rn] = co_await http::async_read(c.s, c.buf, res, useAwait);
      (void)rn;
      if (!rec) co_return reply{static_cast<int>(res.result_int()), res.body()};
    }
    c.up = false;
  }
  co_return reply{};
}

tcp::endpoint source(int i) { return {asio::ip::make_address_v4(0x7f000002u + static_cast<unsigned>(i % 200)), 0}; }
tcp::endpoint serverEP(const proc& p) {
  auto colon = p.addr.rfind(':');
  return {asio::ip::make_address(p.addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(p.addr.substr(colon + 1)))};
}

awaitable<void> registerWorker(run* r, int w, std::vector<std::string>* keys, std::atomic<int>* next, std::atomic<int>* ok) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<client>> cs;
  // One client per server, because consecutive nodes may belong to different instances.
  for (auto& s : r->servers) cs.push_back(std::make_unique<client>(ex, serverEP(s), source(w)));
  // Workers draw from a shared counter, so each index goes to exactly one of them and no lock is
  // needed to write that node's token.
  for (int i; (i = (*next)++) < kNodes;) {
    node& n = r->nodes[i];
    json b = {{"node_key", n.key}, {"host_name", n.name}, {"auth_key", (*keys)[i]}};
    auto a = co_await send(*cs[n.inst], http::verb::post, "/r/coord/register", "", b.dump());
    // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
    // is_object() test below.
    auto j = json::parse(a.body, nullptr, false);
    if (a.status == 200 && j.is_object()) {
      n.token = j.value("node_token", "");
      (*ok)++;
    } else if (*ok < 3) {
      std::printf("register: %d %s\n", a.status, a.body.c_str());
    }
  }
}

awaitable<void> pollLoop(run* r, int i) {
  auto ex = co_await asio::this_coro::executor;
  node& n = r->nodes[i];
  client c(ex, serverEP(r->servers[n.inst]), source(i));
  std::int64_t v = 0;
  // Counts loops that have started, not polls the server has received; scenario() sleeps after
  // reaching the full count for that reason.
  r->pollsOpen++;
  // The flag is seen only between requests. A poll that is waiting ends when its server is
  // stopped.
  while (!r->stop) {
    auto a = co_await send(c, http::verb::get, "/r/coord/poll?v=" + std::to_string(v), n.token, "");
    if (a.status != 200) {
      // Keeps a refused or failing poll from spinning, and v is kept for the next try.
      co_await sleepFor(std::chrono::milliseconds(200));
      continue;
    }
    auto j = json::parse(a.body, nullptr, false);
    // The version from this answer goes into the next request; the first one asks with 0.
    if (j.is_object()) v = j.value("v", std::int64_t{0});
    r->polls++;
  }
  error_code ec;
  c.s.socket().close(ec);
}

// Opens one node's relay connection and counts what arrives until the connection breaks. It does
// not look at run::stop: stopping the server is what ends it. A failed connect or handshake
// returns without counting in relayOpen.
awaitable<void> relayLoop(run* r, int i, std::shared_ptr<ws::stream<beast::tcp_stream>> s) {
  node& n = r->nodes[i];
  auto ep = serverEP(r->servers[n.inst]);
  auto [cec] = co_await beast::get_lowest_layer(*s).async_connect(ep, useAwait);
  if (cec) co_return;
  // The token has to travel in the HTTP upgrade request, so the decorator is set before the
  // handshake.
  s->set_option(ws::stream_base::decorator([t = n.token](ws::request_type& q) {
    q.set(http::field::authorization, "Node " + t);
  }));
  auto [hec] = co_await s->async_handshake(r->servers[n.inst].addr, "/r/coord/relay", useAwait);
  if (hec) co_return;
  s->binary(true);
  r->relayOpen++;
  beast::flat_buffer b;
  for (;;) {
    auto [ec, got] = co_await s->async_read(b, useAwait);
    if (ec) break;
    r->relayBytes += static_cast<long>(got);
    b.consume(b.size());
  }
}

awaitable<void> lookupWorker(run* r, int w, std::atomic<int>* next, std::vector<double>* ms, std::mutex* mu) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<client>> cs;
  for (auto& s : r->servers) cs.push_back(std::make_unique<client>(ex, serverEP(s), source(w)));
  for (int i; (i = (*next)++) < kNodes;) {
    const node& n = r->nodes[i];
    // Node 0 looks up node 13, node 1 node 20. As 7 shares no factor with 2000, every node is
    // looked up once. The step also turns an even index odd and the reverse, so with two servers
    // the peer is on the other instance.
    const node& peer = r->nodes[(i * 7 + 13) % kNodes];
    auto t0 = Clock::now();
    auto a = co_await send(*cs[n.inst], http::verb::post, "/r/coord/lookup", n.token,
                           json{{"host_name", peer.name}}.dump());
    // The first lookup on each client also includes the time to connect.
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Failed lookups leave no sample, so the size of ms is the number that succeeded.
    if (a.status != 200) continue;
    std::lock_guard lk(*mu);
    ms->push_back(d);
  }
}

// frame is taken by value so that its bytes live in the coroutine for as long as a write needs
// them. Each write is awaited before the next, as a websocket stream allows only one write at a
// time.
awaitable<void> sender(std::shared_ptr<ws::stream<beast::tcp_stream>> s, std::string frame, int count) {
  for (int k = 0; k < count; ++k) {
    auto [ec, n] = co_await s->async_write(asio::buffer(frame), useAwait);
    (void)n;
    if (ec) co_return;
  }
}

// Tries for about ten seconds, 50 ms apart. Success means only that the port accepts a TCP
// connection; no request is sent.
bool waitHealthy(const proc& p) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    error_code ec;
    s.connect(serverEP(p), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, rounded down: 2000 samples at 0.5 give index 1000. The min
  // keeps p = 1 inside the vector.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Opens a relay connection of the node; false when refused.
awaitable<bool> relayOpen(std::shared_ptr<ws::stream<beast::tcp_stream>> s, tcp::endpoint ep, std::string host,
                          std::string token) {
  auto [cec] = co_await beast::get_lowest_layer(*s).async_connect(ep, useAwait);
  if (cec) co_return false;
  s->set_option(ws::stream_base::decorator([token](ws::request_type& q) {
    q.set(http::field::authorization, "Node " + token);
  }));
  auto [hec] = co_await s->async_handshake(host, "/r/coord/relay", useAwait);
  s->binary(true);
  co_return !hec;
}

// Full-size frames at just under the relay's per-node rate (4 MiB/s), so
// what the server holds is what its queue keeps, not what the rate drops.
awaitable<void> paced(std::shared_ptr<ws::stream<beast::tcp_stream>> s, std::string frame, int bursts, int perBurst) {
  for (int b = 0; b < bursts; ++b) {
    for (int k = 0; k < perBurst; ++k) {
      auto [ec, n] = co_await s->async_write(asio::buffer(frame), useAwait);
      (void)n;
      if (ec) co_return;
    }
    co_await sleepFor(std::chrono::milliseconds(250));
  }
}

// 20 pairs: each sender floods a receiver that never reads.
bool flood(const proc& srv, const std::string& url) {
  constexpr int kStalled = 20, kBursts = 32, kPerBurst = 15;  // 8 s of 3.75 MiB/s
  auto st = openStore(url);
  if (st.err) return false;
  struct member {
    std::string key, raw, token, name, auth;
  };
  std::vector<member> m(2 * kStalled);
  for (int i = 0; i < 2 * kStalled; ++i) {
    // Ten PCs an account keeps within the new-keys bound.
    auto a = st.value->upsertAccount("bench", "flood" + std::to_string(i / 10), "", "", wallMillis()).value.id;
    m[i].key = randomHex(32);
    hexDecode(m[i].key, m[i].raw);
    char name[32];
    std::snprintf(name, sizeof name, "yarvo-%09d", 800000000 + i);
    m[i].name = name;
    m[i].auth = randomHex(32);
    st.value->putAuthKey(sha256Hex(m[i].auth), a, wallMillis() + 3600000);
  }
  st.value->close();
  ioPool pool(2);
  auto ep = serverEP(srv);
  bool ok = asio::co_spawn(pool.next(), [&]() -> awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    client c(ex, ep, source(0));
    for (auto& x : m) {
      auto a = co_await send(c, http::verb::post, "/r/coord/register", "",
                             json{{"node_key", x.key}, {"host_name", x.name}, {"auth_key", x.auth}}.dump());
      auto j = json::parse(a.body, nullptr, false);
      if (a.status != 200 || !j.is_object()) co_return false;
      x.token = j.value("node_token", "");
    }
    for (int i = 0; i < kStalled; ++i) {
      auto a = co_await send(c, http::verb::post, "/r/coord/lookup", m[i].token,
                             json{{"host_name", m[kStalled + i].name}}.dump());
      if (a.status != 200) co_return false;
    }
    co_return true;
  }(), asio::use_future).get();
  if (!ok) {
    std::printf("flood: registration failed\n");
    return false;
  }
  std::vector<std::shared_ptr<ws::stream<beast::tcp_stream>>> conns;
  for (auto& x : m) {
    conns.push_back(std::make_shared<ws::stream<beast::tcp_stream>>(pool.next()));
    if (!asio::co_spawn(conns.back()->get_executor(), relayOpen(conns.back(), ep, srv.addr, x.token), asio::use_future)
             .get()) {
      std::printf("flood: relay refused\n");
      return false;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the relay's first reads of the peer sets done
  long rssIdle = rssKiB(srv.pid);
  int fdIdle = openFiles(srv.pid);
  std::string payload(65535, 'f');
  auto t0 = Clock::now();
  {
    std::vector<std::future<void>> fs;
    for (int i = 0; i < kStalled; ++i)
      fs.push_back(asio::co_spawn(conns[i]->get_executor(),
                                  paced(conns[i], m[kStalled + i].raw + payload, kBursts, kPerBurst), asio::use_future));
    for (auto& f : fs) f.get();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Still inside the write deadline: the sockets took the first megabytes.
  long rssFlood = rssKiB(srv.pid);
  int fdFlood = openFiles(srv.pid);
  // Past the 10 s write deadline the stalled receivers are gone.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  long rssAfter = rssKiB(srv.pid);
  int fdAfter = openFiles(srv.pid);
  std::printf("relay flood, %d stalled receivers, %.1f MB sent at them in %.1f s: server memory idle %.1f MB, "
              "flooded %.1f MB (%+.1f MB, %.2f MB per receiver; bound 1 MiB each), after the write deadline %.1f MB; "
              "descriptors idle %d, flooded %d, after %d\n",
              kStalled, static_cast<double>(kStalled) * kBursts * kPerBurst * (32 + payload.size()) / 1e6, secs,
              rssIdle / 1024.0,
              rssFlood / 1024.0, (rssFlood - rssIdle) / 1024.0, (rssFlood - rssIdle) / 1024.0 / kStalled,
              rssAfter / 1024.0, fdIdle, fdFlood, fdAfter);
  std::fflush(stdout);
  for (auto& c : conns) {
    error_code ec;
    beast::get_lowest_layer(*c).socket().close(ec);
  }
  pool.stop();
  pool.wait();
  return rssFlood - rssIdle < kStalled * 2 * 1024;  // at most twice the bound each
}

// One scenario: the servers already started on `url`, the store for seeding.
bool scenario(const std::string& label, std::vector<proc> servers, const std::string& url, int framesPerPair) {
  // Opens the servers' own database directly, because the auth keys must be in it before any node
  // can register.
  auto st = openStore(url);
  if (st.err) {
    std::printf("%s: store %s\n", label.c_str(), st.err.message().c_str());
    return false;
  }
  auto r = std::make_unique<run>();
  r->servers = std::move(servers);
  std::vector<std::string> keys(kNodes);
  std::vector<std::int64_t> accounts;
  for (int a = 0; a < 100; ++a)
    accounts.push_back(st.value->upsertAccount("bench", "sub" + std::to_string(a), "", "", wallMillis()).value.id);
  // A single transaction for all the keys saves a commit per row. The table gets the hash, while
  // keys holds the clear text the nodes present. With 100 accounts, each one gets 20 nodes.
  st.value->db().transaction([&](sqlDB& tx) -> Error {
    for (int i = 0; i < kNodes; ++i) {
      keys[i] = randomHex(32);
      tx.query("INSERT INTO auth_keys (key_hash, account, expires) VALUES ($1, $2, $3)",
               {sha256Hex(keys[i]), accounts[i % accounts.size()], wallMillis() + 3600000});
    }
    return Error::none();
  });
  r->nodes.resize(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    auto& n = r->nodes[i];
    n.key = randomHex(32);
    hexDecode(n.key, n.raw);
    char name[32];
    std::snprintf(name, sizeof name, "yarvo-%09d", 100000000 + i);
    n.name = name;
    n.inst = i % static_cast<int>(r->servers.size());
  }
  auto rss = [&] {
    long k = 0;
    for (auto& s : r->servers) k += rssKiB(s.pid);
    return k;
  };
  auto cpu = [&] {
    double c = 0;
    for (auto& s : r->servers) c += cpuSeconds(s.pid);
    return c;
  };
  // Baseline before any node registers. rss1 is taken with the polls waiting and rss2 with the
  // relay connections open too, so the differences split the memory per node between the two.
  long rss0 = rss();

  ioPool pool(4);
  std::atomic<int> next{0}, ok{0};
  auto t0 = Clock::now();
  {
    std::vector<std::future<void>> fs;
    for (int w = 0; w < kWorkers; ++w)
      fs.push_back(asio::co_spawn(pool.next(), registerWorker(r.get(), w, &keys, &next, &ok), asio::use_future));
    // get() rethrows what a worker threw, and it makes sure all tokens are written before the poll
    // loops read them.
    for (auto& f : fs) f.get();
  }
  double regSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<std::shared_ptr<ws::stream<beast::tcp_stream>>> relays;
  std::vector<std::future<void>> loops;
  for (int i = 0; i < kNodes; ++i) loops.push_back(asio::co_spawn(pool.next(), pollLoop(r.get(), i), asio::use_future));
  for (int i = 0; i < 200 && r->pollsOpen < kNodes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // first answers given, polls waiting again
  long rss1 = rss();
  for (int i = 0; i < kNodes; ++i) {
    auto ex = pool.next();
    relays.push_back(std::make_shared<ws::stream<beast::tcp_stream>>(ex));
    loops.push_back(asio::co_spawn(ex, relayLoop(r.get(), i, relays.back()), asio::use_future));
  }
  // Waits at most ten seconds. Connections that failed never count, so the run goes on without
  // them.
  for (int i = 0; i < 200 && r->relayOpen < kNodes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss2 = rss();

  std::vector<double> ms;
  std::mutex mu;
  // The counter can start again because every registration worker has finished.
  next = 0;
  {
    std::vector<std::future<void>> fs;
    for (int w = 0; w < kWorkers; ++w)
      fs.push_back(asio::co_spawn(pool.next(), lookupWorker(r.get(), w, &next, &ms, &mu), asio::use_future));
    for (auto& f : fs) f.get();
  }

  // Relay: node i sends to the node it looked up (on the other instance
  // when there are two).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string payload(1400, 'x');
  long before = r->relayBytes;
  double c0 = cpu();
  auto tr = Clock::now();
  {
    std::vector<std::future<void>> fs;
    for (int i = 0; i < kPairs; ++i) {
      const node& peer = r->nodes[(i * 7 + 13) % kNodes];
      // The sender runs on the stream's own executor, since relayLoop is reading from the same
      // stream and the two must not touch it from different threads.
      fs.push_back(asio::co_spawn(relays[i]->get_executor(), sender(relays[i], peer.raw + payload, framesPerPair),
                                  asio::use_future));
    }
    for (auto& f : fs) f.get();
  }
  // Each delivered message is expected to carry 32 bytes ahead of the payload: 50 pairs with 1000
  // frames of 1432 bytes make 71.6 MB.
  long want = static_cast<long>(kPairs) * framesPerPair * static_cast<long>(32 + payload.size());
  // Waits up to 30 seconds for delivery, and gives up earlier once a 100 ms pause brings nothing
  // new after the first two seconds or so.
  for (int i = 0; i < 300 && r->relayBytes - before < want; ++i) {
    long seen = r->relayBytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (r->relayBytes == seen && i > 20) break;  // what is left was dropped
  }
  double relaySecs = std::chrono::duration<double>(Clock::now() - tr).count();
  // Covers all the servers' work in this window, including any polls they answer meanwhile.
  double cpuUsed = cpu() - c0;
  double mb = static_cast<double>(r->relayBytes - before) / 1e6;

  std::printf("%s, %d nodes: registered %d in %.1f s; lookup median %.2f ms, p95 %.2f ms (%zu ok); "
              "memory per idle node %.1f KiB (its poll %.1f, its relay connection %.1f); relay %.1f MB of %.1f MB delivered in %.1f s, "
              "server CPU %.1f ms per MB; %ld poll answers\n",
              label.c_str(), kNodes, ok.load(), regSecs, pct(ms, 0.5), pct(ms, 0.95), ms.size(),
              static_cast<double>(rss2 - rss0) / kNodes, static_cast<double>(rss1 - rss0) / kNodes,
              static_cast<double>(rss2 - rss1) / kNodes, mb, static_cast<double>(want) / 1e6, relaySecs,
              mb > 0 ? cpuUsed * 1000 / mb : 0.0, r->polls.load());
  std::fflush(stdout);

  // The order matters: the flag first, so poll loops do not retry for ever, then the servers,
  // whose end breaks the waiting polls and relay reads. The pool must keep running until every
  // loop has returned, or the waits would never finish.
  r->stop = true;
  for (auto& s : r->servers) stopProc(s);
  for (auto& f : loops) f.wait();
  pool.stop();
  pool.wait();
  st.value->close();
  // Success means that every node registered and at least one lookup was answered. Speed, memory
  // and relay losses are only printed.
  return ok == kNodes && pct(ms, 0.95) > 0;
}

}  // namespace

int main() {
  // Every node holds two connections; the servers inherit the limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4 * kNodes + 512)
    std::printf("open-file limit %lu is low for %d nodes\n", static_cast<unsigned long>(lim.rlim_cur), kNodes);
  auto dir = std::filesystem::temp_directory_path() / ("yarvo-bench-coord-" + randomHex(4));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::string d = dir.string();
  bool good = true;

  {
    proc s = spawn({"-listen", "127.0.0.1:" + std::to_string(freePort()), "-data", d + "/sqlite", "-stun", "off"},
                   d + "/sqlite.out");
    if (!waitHealthy(s)) {
      std::printf("sqlite server did not start\n");
      good = false;
      stopProc(s);
    } else {
      good = scenario("sqlite, one server", {s}, "sqlite:" + d + "/sqlite/yarvo-server.db", 1000) && good;
    }
  }
  {
    proc s = spawn({"-listen", "127.0.0.1:" + std::to_string(freePort()), "-data", d + "/flood", "-stun", "off"},
                   d + "/flood.out");
    if (!waitHealthy(s)) {
      std::printf("flood server did not start\n");
      good = false;
    } else {
      good = flood(s, "sqlite:" + d + "/flood/yarvo-server.db") && good;
    }
    stopProc(s);
  }
  {
    std::string pgsh = std::string(YARVO_SOURCE) + "/tests/server/pg.sh";
    int port = freePort();
    if (std::system((pgsh + " start " + d + "/pg " + std::to_string(port)).c_str()) != 0) {
      std::printf("postgresql did not start\n");
      good = false;
    } else {
      std::string url = "postgresql://yarvo@127.0.0.1:" + std::to_string(port) + "/postgres";
      std::vector<proc> two;
      for (const char* n : {"a", "b"}) {
        two.push_back(spawn({"-listen", "127.0.0.1:" + std::to_string(freePort()), "-data", d + "/pg-" + n, "-db", url,
                             "-stun", "off"},
                            d + "/pg-" + n + ".out"));
        // One after the other: the second finds the schema made.
        if (!waitHealthy(two.back())) good = false;
      }
      if (good) good = scenario("postgresql, two servers", two, url, 200);
      for (auto& p : two) stopProc(p);
      std::system((pgsh + " stop " + d + "/pg").c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return good ? 0 : 1;
}
