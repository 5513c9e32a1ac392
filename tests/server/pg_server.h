#pragma once
// A real PostgreSQL server for one test program, started by pg.sh. It must
// start: a machine that cannot run it fails the tests rather than skipping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "helpers.h"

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

 private:
  std::string root_, cmd_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace yarvo::test
