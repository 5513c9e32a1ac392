#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/disk.h"

namespace yarvo::disk {

const char kSep = '/';

namespace {
constexpr const char* kExists = "file exists";

Error sysError(int e) {
  if (e == EEXIST) return Error::of(kExists, errKind::exists);
  return Error::of(std::strerror(e));
}
}  // namespace

Result<int> createNew(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (f < 0) return {-1, sysError(errno)};
  return {f, Error::none()};
}

bool isExists(const Error& e) { return e.is(errKind::exists); }

Result<std::size_t> writeAll(int f, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, sysError(errno)};
    }
    if (n == 0) return {done, Error::of("short write")};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error::none()};
}

Error close(int f) {
  if (f < 0) return Error::none();
  if (::close(f) != 0 && errno != EINTR) return sysError(errno);
  return Error::none();
}

void remove(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

Probe probe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Probe::present;
  return errno == ENOENT ? Probe::absent : Probe::unknown;
}

void makeDirs(const std::string& path) {
  std::string cur;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      ::mkdir(cur.c_str(), 0755);
    }
  }
}

}  // namespace yarvo::disk
