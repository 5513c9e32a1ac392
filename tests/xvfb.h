#pragma once
// Starts a private Xvfb for an X11 test and stops it at the end. The server
// picks a free display number itself (-displayfd), so tests run in parallel.
// -noreset keeps the server as it is when the last client leaves.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace yarvo::test {

class Xvfb {
 public:
  // geometry like "1920x1080x24".
  explicit Xvfb(const std::string& geometry = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // A test that aborts (a sanitizer's report) runs no destructor: the
      // server must not outlive it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() == 1) _exit(1);
      close(fds[0]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-noreset", "-nolisten",
             "tcp", "+extension", "RANDR", "+extension", "XTEST", "+extension", "MIT-SHM", (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", for XOpenDisplay and for DISPLAY= of child commands.
  const std::string& display() const { return display_; }

  // Runs a shell command with DISPLAY set to this server; returns its exit status.
  int sh(const std::string& cmd) const {
    std::string full = "DISPLAY=" + display_ + " " + cmd;
    int st = std::system(full.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace yarvo::test
