// The server's own accounts' passwords: one Argon2id hash at the server's
// parameters (seconds of one core, and the memory it takes), then a flood
// of sign-in posts at the form, all at once from many networks: how many
// were checked and how many got the busy page at once, and the process's
// peak memory over its start, which the gate keeps to about two hashes'
// worth however many posts come.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "http/client.h"
#include "log/log.h"
#include "server/acct.h"
#include "server/router.h"

using namespace yarvo;
using namespace yarvo::server;

namespace {

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  argonParams p;
  double least = 1e9, most = 0, sum = 0;
  constexpr int kRuns = 10;
  long before = statusKB("VmHWM:");
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto h = hashPassword("a password of some length", p);
    double s = seconds(t0);
    if (h.err) {
      std::printf("hash: %s\n", h.err.message().c_str());
      return 1;
    }
    least = std::min(least, s);
    most = std::max(most, s);
    sum += s;
  }
  long oneHash = statusKB("VmHWM:") - before;
  std::printf("argon2id m=%u KiB t=%u p=%u: %.3f s a hash (%.3f-%.3f over %d), peak memory +%ld KiB\n", p.memKiB,
              p.passes, p.lanes, sum / kRuns, least, most, kRuns, oneHash);

  auto dir = std::filesystem::temp_directory_path() / ("yarvo-bench-local-" + randomHex(4));
  std::filesystem::create_directories(dir);
  logOpen((dir / "server.log").string());
  auto st = openStore("sqlite:" + (dir / "acct.db").string());
  if (st.err) {
    std::printf("store: %s\n", st.err.message().c_str());
    return 1;
  }
  std::shared_ptr<Store> store = std::move(st.value);
  addLocalUser(*store, "ann", hashPassword("ann's password", p).value, wallMillis());
  ioPool pool(4);
  auto fr = front::listen(pool, "127.0.0.1:0", {});
  if (fr.err) return 1;
  acctConfig c;
  c.publicURL = "http://" + fr.value->address();
  c.local = true;
  c.trusted = {parseCIDR("127.0.0.1/32").value};
  c.limits.signin = 1 << 30;
  auto acct = std::make_shared<acctService>(c, store);
  fr.value->serve(newRouter(acct));
  std::string base = c.publicURL + "/r/acct";

  // One pending sign-in and its form; every post is a wrong password from
  // a network of its own (no lock-out, no slow-down in the way).
  auto io = std::make_shared<ioPool>(2);
  auto fetch = [&](std::string method, std::string url, httpHeaders h, std::string body) {
    return asio::co_spawn(io->next(), httpFetch(method, url, std::move(h), std::move(body), std::chrono::seconds(60)),
                          asio::use_future);
  };
  auto s = fetch("GET", base + "/google/start?port=5123&ch=" + std::string(64, 'c') + "&device=PC", {}, "").get();
  std::smatch m;
  std::string sc = s.value.header("Set-Cookie");
  std::regex_search(sc, m, std::regex("yarvo-signin=([0-9a-f]{64})"));
  std::string cookie = "yarvo-signin=" + m[1].str();
  auto page = fetch("GET", base + "/signin", {{"Cookie", cookie}}, "").get();
  std::regex_search(page.value.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""));
  std::string form = "csrf=" + m[1].str() + "&name=ann&password=wrong";

  constexpr int kPosts = 400;
  std::vector<std::future<Result<fetchReply>>> posts;
  auto t0 = Clock::now();
  for (int i = 0; i < kPosts; ++i)
    posts.push_back(fetch("POST", base + "/signin",
                          {{"Cookie", cookie},
                           {"Content-Type", "application/x-www-form-urlencoded"},
                           {"X-Forwarded-For", "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1"}},
                          form));
  int checked = 0, busy = 0, other = 0;
  for (auto& f : posts) {
    auto r = f.get();
    int code = r.err ? 0 : r.value.status;
    (code == 401 ? checked : code == 503 ? busy : other)++;
  }
  double took = seconds(t0);
  std::printf("%d sign-in posts at once: %d checked (wrong password), %d busy pages, %d other, in %.2f s; "
              "the process's peak memory +%ld KiB over its start (one hash alone: +%ld)\n",
              kPosts, checked, busy, other, took, statusKB("VmHWM:") - before, oneHash);
  fr.value->stop();
  pool.stop();
  pool.wait();
  io->stop();
  io->wait();
  store->close();
  std::filesystem::remove_all(dir);
  return other == 0 ? 0 : 1;
}
