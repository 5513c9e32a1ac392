#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "log/logfile.h"

namespace yarvo {

bool stderrIsJournal() {
  // Only the variable alone is not enough: it is inherited by whatever the
  // service starts, with standard error sent elsewhere.
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st{};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int openLogFile(const std::string& path) {
  // Not truncated on open: only once we know it is our own plain file. A
  // FIFO would block the start-up without O_NONBLOCK.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  // An older file may have been created with wider permissions.
  ::fchmod(fd, 0600);
  return fd;
}

int rotateLogFile(int fd, const std::string& path) {
  // Only our own file is moved: if the name has been given to something
  // else meanwhile, openLogFile judges that as at start.
  struct stat mine{}, there{};
  if (::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino)
    ::rename(path.c_str(), (path + ".1").c_str());
  ::close(fd);
  return openLogFile(path);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace yarvo
