/*
 * Works out per-user paths from the environment and the password database, creates directories,
 * replaces files in one step, and asks the system for the host name and the running binary. Failed
 * file operations come back as an Error. writeFileAtomic creates no parent directories, so
 * makeDirs must run first where they may be missing.
 */
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace yarvo {

std::string userConfigDir() {
  // A relative value is ignored, so the result never depends on the working directory here.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return "";
  return h + "/.config";
}

std::string defaultDataDir() {
  auto base = userConfigDir();
  // With no base the result is relative to the working directory.
  return base.empty() ? "Yarvo" : base + "/Yarvo";
}

std::string defaultDataDirHelp() { return "$XDG_CONFIG_HOME/Yarvo, else ~/.config/Yarvo"; }

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return Error::of("mkdir: empty path");
  std::string cur;
  std::size_t i = 0;
  // Each pass takes a longer prefix: "/a/b" gives "" (skipped), "/a", then "/a/b".
  while (i <= dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    i = j + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st{};
      // stat follows symlinks, so a link to a directory counts as one.
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Error::of("mkdir " + cur + ": not a directory");
    }
    return Error::of("mkdir " + cur + ": " + std::strerror(errno));
  }
  return Error::none();
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  // The temporary sits beside the target because rename cannot cross filesystems.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // owner-only, as the settings need
  if (fd < 0) return Error::of("write " + path + ": " + std::strerror(errno));
  // The error code comes in by value, since close and unlink may overwrite errno.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Error::of("write " + path + ": " + std::strerror(e));
  };
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    off += static_cast<std::size_t>(n);
  }
  // Data must reach the disk before the rename exposes it under the final name.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::of("write " + path + ": " + std::strerror(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::of("write " + path + ": " + std::strerror(e));
  }
  return Error::none();
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  // readlink adds no terminator, so the length comes from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace yarvo
