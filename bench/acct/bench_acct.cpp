// The account service's busiest calls, sign-in finish and keys, in requests
// per second on SQLite, as a ratio against the same server's bare answer
// ("/r/health") in the same run: several keep-alive clients on loopback.
#include <cstdio>
#include <filesystem>
#include <future>

#include "log/log.h"
#include "server/acct.h"
#include "server/router.h"

using namespace yarvo;
using namespace yarvo::server;
using tcp = asio::ip::tcp;

namespace {

// Also the number of shares that run() deals the requests into, so a change here alters both the
// load and the split.
constexpr int kClients = 8;

// One keep-alive connection sending its share of the requests in turn.
awaitable<void> client(tcp::endpoint ep, std::vector<httpRequest> reqs, std::atomic<int>* good) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(ep, useAwait);
  // A failed connect, write or read ends this client quietly. Its remaining requests never reach
  // the good count, which is how main notices the loss.
  if (cec) co_return;
  // Kept across requests because a read may take in bytes past the end of one response, and the
  // next read has to start with them.
  beast::flat_buffer buf;
  for (auto& r : reqs) {
    auto [wec, wn] = co_await http::async_write(s, r, useAwait);
    (void)wn;
    if (wec) co_return;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, useAwait);
    (void)rn;
    if (rec) co_return;
    if (res.result() == http::status::ok) (*good)++;
  }
}

// Requests per second of all the requests, spread over kClients connections.
double run(ioPool& pool, tcp::endpoint ep, std::vector<httpRequest> all, int& good) {
  std::vector<std::vector<httpRequest>> parts(kClients);
  // Dealt round robin: with 8 clients, requests 0, 8, 16 and so on go to the first, so 4000
  // finishes give each client 500.
  for (std::size_t i = 0; i < all.size(); ++i) parts[i % kClients].push_back(std::move(all[i]));
  // The clients may run on different threads and hold a pointer to this local, so it has to be
  // atomic and outlive them; the get() calls below ensure the latter.
  std::atomic<int> ok{0};
  std::vector<std::future<void>> done;
  auto t0 = Clock::now();
  for (auto& p : parts) done.push_back(asio::co_spawn(pool.next(), client(ep, std::move(p), &ok), asio::use_future));
  for (auto& f : done) f.get();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  good = ok.load();
  // Counts every request handed in, answered or not. A client that gives up early shortens the
  // time and inflates the rate, so read the rate together with good.
  return all.size() / secs;
}

httpRequest request(http::verb v, const std::string& target, const std::string& host) {
  httpRequest r{v, target, 11};
  r.set(http::field::host, host);
  r.keep_alive(true);
  return r;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("yarvo-bench-acct-" + randomHex(4));
  std::filesystem::create_directories(dir);
  logOpen((dir / "server.log").string());
  auto st = openStore("sqlite:" + (dir / "acct.db").string());
  if (st.err) {
    std::printf("store: %s\n", st.err.message().c_str());
    return 1;
  }
  std::shared_ptr<Store> store = std::move(st.value);
  ioPool pool(4);
  // Port 0 lets the system pick a free port. Listening comes before the service is built because
  // its public URL needs that port.
  auto fr = front::listen(pool, "127.0.0.1:0", {});
  if (fr.err) {
    std::printf("listen: %s\n", fr.err.message().c_str());
    return 1;
  }
  acctConfig c;
  c.publicURL = "http://" + fr.value->address();
  c.oidc = {"http://127.0.0.1:9", "bench", "x"};
  // Each limit is 1073741824, far above the 52000 requests of one run, so that throttling does not
  // shape the result.
  c.limits = {1 << 30, 1 << 30, 1 << 30};
  auto acct = std::make_shared<acctService>(c, store);
  fr.value->serve(newRouter(acct));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), fr.value->port());
  std::string host = fr.value->address();

  // Sign-ins that reached the callback: codes waiting for their finish.
  constexpr int kFinish = 4000, kKeys = 8000, kBare = 40000;
  auto a = store->upsertAccount("iss", "sub", "bench@example.com", "Bench", wallMillis());
  std::string verifier = randomHex(32);
  std::vector<httpRequest> finishes, keys, bare;
  for (int i = 0; i < kFinish; ++i) {
    std::string code = randomHex(24);
    // The store gets only hashes while the request carries the plain code and verifier. Every
    // request has its own code, valid for 600000 ms, or ten minutes; the verifier is shared.
    store->putCode(sha256Hex(code), signinCode{a.value.id, sha256Hex(verifier), "PC", wallMillis() + 600000});
    auto r = request(http::verb::post, "/r/acct/google/finish", host);
    r.set(http::field::content_type, "application/json");
    r.body() = nlohmann::json{{"code", code}, {"verifier", verifier}}.dump();
    // Sets the content length from the body, so it must follow the body assignment.
    r.prepare_payload();
    finishes.push_back(std::move(r));
  }
  std::string token = randomHex(32);
  store->putToken(sha256Hex(token), a.value.id, "PC", wallMillis());
  for (int i = 0; i < kKeys; ++i) {
    auto r = request(http::verb::get, "/r/acct/keys", host);
    r.set(http::field::authorization, "Bearer " + token);
    keys.push_back(std::move(r));
  }
  for (int i = 0; i < kBare; ++i) bare.push_back(request(http::verb::get, "/r/health", host));

  int okBare = 0, okFinish = 0, okKeys = 0;
  double rBare = run(pool, ep, bare, okBare);
  double rFinish = run(pool, ep, finishes, okFinish);
  double rKeys = run(pool, ep, keys, okKeys);
  std::printf("acct on sqlite, %d clients: bare answer %.0f req/s (%d ok); finish %.0f req/s (%d ok), ratio %.3f "
              "of bare; keys %.0f req/s (%d ok), ratio %.3f of bare\n",
              kClients, rBare, okBare, rFinish, okFinish, rFinish / rBare, rKeys, okKeys, rKeys / rBare);
  // The order matters: the pool's threads have to be finished before the store closes, and the
  // store closed before its directory is deleted.
  fr.value->stop();
  pool.stop();
  pool.wait();
  store->close();
  std::filesystem::remove_all(dir);
  return okFinish == kFinish && okKeys == kKeys ? 0 : 1;
}
