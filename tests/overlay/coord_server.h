#pragma once
// yarvo-server as a process on loopback for the node's tests: SQLite in a
// temporary folder, STUN on a port of its own, accounts and network keys
// put straight into its database (the sign-in that makes them is the
// account service's business and tested there).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "server/sql.h"
#include "server/store.h"
#include "server/util.h"

namespace yarvo::test {

class coordServer {
 public:
  // extra: more yarvo-server options (its limits).
  explicit coordServer(std::string dir, std::vector<std::string> extra = {})
      : dir_(std::move(dir)), extra_(std::move(extra)) {
    std::filesystem::create_directories(dir_);
    start("127.0.0.1:0");
  }
  ~coordServer() { stop(); }

  // Starts the process on listen and waits for its "listening on" line.
  void start(const std::string& listen) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string errPath = dir_ + "/stderr.txt";
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> args{YARVO_SERVER_BIN, "-listen", listen, "-data", dir_ + "/data", "-stun", "127.0.0.1:0"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execv(YARVO_SERVER_BIN, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) text += c;
    ::close(out[0]);
    auto at = text.find("listening on ");
    if (at == std::string::npos) throw std::runtime_error("yarvo-server did not start: " + text);
    addr = text.substr(at + 13, text.find('\n') - at - 13);
    url = "http://" + addr + "/r";
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // A network key of the account named sub, as /r/acct/keys would give it.
  std::string authKey(const std::string& sub, std::int64_t life = 3600 * 1000) {
    auto s = server::openStore("sqlite:" + dir_ + "/data/yarvo-server.db");
    if (s.err) throw std::runtime_error(s.err.message());
    auto a = s.value->upsertAccount("https://issuer.test", sub, sub + "@example.com", sub, server::wallMillis());
    std::string k = server::randomHex(32);
    s.value->putAuthKey(server::sha256Hex(k), a.value.id, server::wallMillis() + life);
    s.value->close();
    return k;
  }

  // The first value of what sql finds in the server's database ("" when nothing).
  std::string cell(const std::string& sql) {
    auto d = server::openSQLite(dir_ + "/data/yarvo-server.db");
    if (d.err) return {};
    auto r = d.value->query(sql);
    d.value->close();
    if (r.err || r.value.empty() || r.value[0].empty()) return {};
    return r.value[0][0].value_or("");
  }

  std::string addr, url;

 private:
  std::string dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

}  // namespace yarvo::test
