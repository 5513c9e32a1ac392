#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace yarvo {

namespace {
std::mutex logMu;
int logFd = STDERR_FILENO;

void writeAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk must not take the program down with it
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

bool logOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An older file may have been created with wider permissions.
  ::fchmod(fd, 0600);
  std::lock_guard lk(logMu);
  if (logFd != STDERR_FILENO) ::close(logFd);
  logFd = fd;
  return true;
}

std::string logFormat(const std::tm& t, std::string_view msg) {
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
  out.append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

void logLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  std::string line = logFormat(t, msg);
  // One write per line under the lock, so lines from several tasks never
  // interleave.
  std::lock_guard lk(logMu);
  writeAllFd(logFd, line);
}

}  // namespace yarvo
