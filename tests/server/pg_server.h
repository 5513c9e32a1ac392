#pragma once
// A real PostgreSQL server for one test program, started by pg.sh. It must
// start: a machine that cannot run it fails the tests rather than skipping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "helpers.h"
#include "server/sql.h"

namespace yarvo::test {

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class pgServer {
 public:
  pgServer() {
    root_ = tempDir("pg");
    // nobody must be able to reach the data folder inside it.
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    port_ = freePort();
    cmd_ = std::string(YARVO_SERVER_TESTS) + "/pg.sh";
    std::string start = cmd_ + " start " + root_ + "/pg " + std::to_string(port_);
    ok_ = std::system(start.c_str()) == 0;
  }
  ~pgServer() {
    std::system((cmd_ + " stop " + root_ + "/pg").c_str());
    std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }
  std::string url(const std::string& db = "postgres") const {
    return "postgresql://yarvo@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  // A database of the caller's own on this server, and its URL.
  std::string freshDB(const std::string& name) const {
    auto admin = srv::openPostgres(url(), 1);
    EXPECT_FALSE(admin.err) << admin.err.message();
    if (!admin.err) EXPECT_FALSE(admin.value->query("CREATE DATABASE " + name).err) << name;
    return url(name);
  }

 private:
  std::string root_, cmd_;
  int port_ = 0;
  bool ok_ = false;
};

// One server for a whole test suite (starting one takes seconds); each test
// makes the databases it needs with freshDB.
class pgSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server() = new pgServer(); }
  static void TearDownTestSuite() {
    delete server();
    server() = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server()->ok()) << "PostgreSQL did not start (see pg.sh's output above)"; }
  static pgServer*& server() {
    static pgServer* s = nullptr;
    return s;
  }
  static std::string freshDB(const std::string& name) { return server()->freshDB(name); }
};

}  // namespace yarvo::test
