// yarvo-server as a process: its exit statuses, and a SIGTERM that lets the
// request in flight finish before the process ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "pg_server.h"
#include "server/front.h"
#include "server/local.h"
#include "server/local_totp.h"
#include "testutil.h"

namespace yarvo::test {
namespace {

struct child {
  pid_t pid = -1;
  std::string errPath;
};

child spawnServer(const std::vector<std::string>& args, const std::string& dir) {
  child c;
  c.errPath = dir + "/stderr.txt";
  // Everything the child needs is made before the fork: other threads may
  // hold the allocator's lock at that moment.
  int fd = ::open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> argv{const_cast<char*>(YARVO_SERVER_BIN)};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    ::execv(YARVO_SERVER_BIN, argv.data());
    ::_exit(127);
  }
  ::close(fd);
  return c;
}

int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServerProcess, ExitStatus) {
  auto dir = tempDir("proc");
  // A port that is taken: the server cannot listen there.
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string takenAddr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct row {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  std::vector<row> rows = {
      {{"-bogus"}, 2, "Usage of yarvo-server"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"-tls-cert", "a.pem"}, 2, "-tls-cert and -tls-key go together"},
      {{"-trusted-proxy", "10.0.0.0/33"}, 2, "-trusted-proxy"},
      {{"-public-url", "ftp://x"}, 2, "-public-url"},
      {{"stray"}, 2, "unexpected argument"},
      {{"-h"}, 0, "-oidc-client-id"},
      {{"-listen", takenAddr}, 1, "listen"},
      {{"-listen", "127.0.0.1:0", "-db", "sqlite:/nonexistent-dir/x/s.db"}, 1, "database"},
      {{"-listen", "127.0.0.1:0", "-db", "postgresql://yarvo@127.0.0.1:" + std::to_string(freePort()) + "/x"}, 1,
       "database"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0]);
    auto args = r.args;
    args.insert(args.begin(), {"-data", dir + "/data"});
    auto c = spawnServer(args, dir);
    EXPECT_EQ(waitExit(c.pid), r.status);
    EXPECT_NE(slurp(c.errPath).find(r.says), std::string::npos) << slurp(c.errPath);
  }
  std::filesystem::remove_all(dir);
}

// Whoever starts the server by hand is told on its terminal when nobody can
// sign in, and what to do; "user add" through the executable ends that.
TEST(ServerProcess, SaysWhenNoSignInIsSetUp) {
  auto dir = tempDir("nosignin");
  std::string data = dir + "/data";
  auto runUntilListening = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-stun", "off", "-data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = spawnServer(args, dir);
    bool up = eventually([&] { return slurp(c.errPath).find("listening on") != std::string::npos; });
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(waitExit(c.pid), 0);
    EXPECT_TRUE(up) << slurp(c.errPath);
    return slurp(c.errPath);
  };
  EXPECT_NE(runUntilListening({}).find("No sign-in is set up: this server has no users yet. Add one with "
                                       "\"yarvo-server user add NAME\""),
            std::string::npos);
  EXPECT_NE(runUntilListening({"-local-accounts=false"}).find("No sign-in is set up: this server has neither its own "
                                                              "accounts (-local-accounts) nor an OpenID provider"),
            std::string::npos);
  std::string add = "printf 'a long password\\n' | " + std::string(YARVO_SERVER_BIN) + " user add ann -password-stdin -data " +
                    data + " >" + dir + "/add.txt 2>&1";
  ASSERT_EQ(std::system(add.c_str()), 0) << slurp(dir + "/add.txt");
  EXPECT_EQ(slurp(dir + "/add.txt"), "added user ann\n");
  EXPECT_EQ(runUntilListening({}).find("No sign-in"), std::string::npos);
  EXPECT_EQ(runUntilListening({"-oidc-client-id", "x"}).find("No sign-in"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The key file that seals the TOTP seeds: made at the first start, kept
// after; missing while the database holds sealed seeds, the server will
// not start and says why; -key-file names another place for it.
TEST(ServerProcess, KeyFile) {
  auto dir = tempDir("keyfile");
  std::string data = dir + "/data";
  auto start = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-stun", "off", "-data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = spawnServer(args, dir);
    bool up = eventually([&] {
      auto e = slurp(c.errPath);
      return e.find("listening on") != std::string::npos || e.find("key file") != std::string::npos;
    });
    EXPECT_TRUE(up) << slurp(c.errPath);
    if (slurp(c.errPath).find("listening on") != std::string::npos) ::kill(c.pid, SIGTERM);
    return std::pair{waitExit(c.pid), slurp(c.errPath)};
  };
  EXPECT_EQ(start({}).first, 0);
  std::string key = data + "/yarvo-server.key", text = slurp(key);
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(std::filesystem::status(key).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(start({}).first, 0);
  EXPECT_EQ(slurp(key), text) << "the same key next time";

  {
    auto s = srv::openStore("sqlite:" + data + "/yarvo-server.db");
    ASSERT_FALSE(s.err) << s.err.message();
    ASSERT_TRUE(srv::addLocalUser(*s.value, "ann", "x", 1).value);
    auto id = srv::findLocalUser(*s.value, "ann").value->account;
    ASSERT_FALSE(srv::setTotpPending(*s.value, id, "sealed"));
    s.value->close();
  }
  std::filesystem::rename(key, dir + "/kept.key");
  auto [status, said] = start({});
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("The key file " + key + " is missing, but the database holds secrets sealed with it"),
            std::string::npos)
      << said;
  EXPECT_FALSE(std::filesystem::exists(key)) << "no new key in its place";
  EXPECT_EQ(start({"-key-file", dir + "/kept.key"}).first, 0);
  std::filesystem::remove_all(dir);
}

// A provider whose discovery document takes a while, so a start request is
// still in flight when the server is told to stop.
std::atomic<bool> providerAsked{false};

awaitable<srv::httpReply> slowProvider(std::string issuer, const srv::httpRequest& req) {
  providerAsked = true;
  co_await sleepFor(std::chrono::milliseconds(1500));
  json d = {{"issuer", issuer}, {"authorization_endpoint", issuer + "/auth"}, {"token_endpoint", issuer + "/token"},
            {"jwks_uri", issuer + "/jwks"}};
  co_return srv::jsonAnswer(srv::http::status::ok, d.dump(), req);
}

TEST(ServerProcess, SigtermFinishesRequestsInFlight) {
  auto dir = tempDir("stop");
  ioPool pool(1);
  auto prov = srv::front::listen(pool, "127.0.0.1:0", {});
  ASSERT_FALSE(prov.err);
  std::string issuer = "http://" + prov.value->address();
  prov.value->serve([issuer](const srv::httpRequest& r, std::string) { return slowProvider(issuer, r); });

  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  auto c = spawnServer({"-listen", addr, "-data", dir + "/data", "-oidc-issuer", issuer, "-oidc-client-id", "x"}, dir);
  IoFixture io;
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = io.run(httpFetch("GET", "http://" + addr + "/r/health", {}, "", std::chrono::seconds(2)));
    up = !r.err && r.value.status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << slurp(c.errPath);

  IoFixture io2;
  auto pending = std::async(std::launch::async, [&] {
    return io2.run(httpFetch("GET", "http://" + addr + "/r/acct/google/start?port=5000&ch=" + std::string(64, 'a') +
                                         "&device=x",
                              {}, "", std::chrono::seconds(10)));
  });
  // The server asks the provider while it handles our request: from then
  // on the request is in flight.
  ASSERT_TRUE(eventually([] { return providerAsked.load(); }));
  ::kill(c.pid, SIGTERM);
  auto r = pending.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.status, 302) << "the request in flight got its answer";
  EXPECT_EQ(waitExit(c.pid), 0);
  auto after = io.run(httpFetch("GET", "http://" + addr + "/r/health", {}, "", std::chrono::seconds(2)));
  EXPECT_TRUE(after.err) << "nothing listens after the stop";
  std::string log = slurp(dir + "/data/yarvo-server.log");
  EXPECT_NE(log.find("stopping on signal 15"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
  prov.value->stop();
  pool.stop();
  pool.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yarvo::test
