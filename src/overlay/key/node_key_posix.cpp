#include "overlay/key/node_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "overlay/key/node_key_text.h"

namespace yarvo {

namespace {

using nodekey::kKeyText;
using nodekey::kMaxToken;

std::string sysErr() { return std::strerror(errno); }

Result<overlay::SecretKey> readKey(const std::string& path) {
  Result<overlay::SecretKey> r;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    r.err = Error::of("cannot open the node key " + path + ": " + sysErr());
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.err = Error::of("the node key " + path + " is not a regular file");
    return r;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  char text[kKeyText + 2];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return nodekey::parseKey(text, sizeof text, static_cast<long>(n), path);
}

}  // namespace

Result<overlay::SecretKey> loadOrMakeNodeKey(const std::string& stateDir) {
  Result<overlay::SecretKey> r;
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    r.err = Error::of("cannot make the folder " + stateDir + ": " + sysErr());
    return r;
  }
  struct stat st {};
  if (::lstat(stateDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    r.err = Error::of(stateDir + " is not a folder");
    return r;
  }
  if ((st.st_mode & 077) != 0) (void)::chmod(stateDir.c_str(), 0700);
  std::string path = nodekey::keyPath(stateDir);
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return readKey(path);

  // Written whole under a name of its own, then linked into place: a key
  // file is never seen half written, and when another process links its
  // key first, both use that one.
  char text[kKeyText + 1];
  overlay::SecretKey k = nodekey::makeKey(text);
  std::string tmp = path + ".new-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    overlay::wipe(text, sizeof text);
    r.err = Error::of("cannot write the node key " + tmp + ": " + sysErr());
    return r;
  }
  bool wrote = ::write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text) && ::fsync(fd) == 0;
  overlay::wipe(text, sizeof text);
  ::close(fd);
  if (!wrote) {
    ::unlink(tmp.c_str());
    r.err = Error::of("cannot write the node key " + tmp + ": " + sysErr());
    return r;
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && linkErr != EEXIST) {
    errno = linkErr;
    r.err = Error::of("cannot write the node key " + path + ": " + sysErr());
    return r;
  }
  if (linked != 0) return readKey(path);  // another process made it first
  r.value = k;
  return r;
}

Result<std::string> loadNodeToken(const std::string& stateDir) {
  Result<std::string> r;
  std::string path = nodekey::tokenPath(stateDir);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) r.err = Error::of("cannot open the node token " + path + ": " + sysErr());
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  char text[kMaxToken + 2];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string t = nodekey::parseToken(text, sizeof text, static_cast<long>(n));
  if (t.empty()) {
    ::unlink(path.c_str());
    return r;
  }
  r.value = std::move(t);
  return r;
}

Error saveNodeToken(const std::string& stateDir, const std::string& token) {
  if (!nodekey::tokenText(token)) return Error::of("the coordination server gave a node token that is not one");
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::of("cannot make the folder " + stateDir + ": " + sysErr());
  std::string path = nodekey::tokenPath(stateDir);
  std::string tmp = path + ".new-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::of("cannot write the node token " + tmp + ": " + sysErr());
  std::string text = token + "\n";
  bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!wrote || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error::of("cannot write the node token " + path + ": " + sysErr());
  }
  return Error::none();
}

Error dropNodeToken(const std::string& stateDir) {
  std::string path = nodekey::tokenPath(stateDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::of("cannot remove the node token " + path + ": " + sysErr());
  return Error::none();
}

Error dropNodeKey(const std::string& stateDir) {
  std::string path = nodekey::keyPath(stateDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::of("cannot remove the node key " + path + ": " + sysErr());
  return Error::none();
}

}  // namespace yarvo
