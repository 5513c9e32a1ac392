#include "overlay/node_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace yarvo {

namespace {

constexpr const char* kKeyFile = "node.key";
constexpr std::size_t kKeyText = 64;  // hex digits, then one newline

std::string sysErr() { return std::strerror(errno); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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
  bool ok = n == static_cast<ssize_t>(kKeyText + 1) && text[kKeyText] == '\n';
  for (std::size_t i = 0; ok && i < 32; ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    r.value.b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  overlay::wipe(text, sizeof text);
  if (!ok) {
    r.value = overlay::SecretKey{};
    r.err = Error::of("the node key " + path + " is damaged; move it away to make a new identity");
  }
  return r;
}

}  // namespace

std::string nodeStateDir(const std::string& dataDir) { return (std::filesystem::path(dataDir) / "net").string(); }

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
  std::string path = (std::filesystem::path(stateDir) / kKeyFile).string();
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return readKey(path);

  // Written whole under a name of its own, then linked into place: a key
  // file is never seen half written, and when another process links its
  // key first, both use that one.
  overlay::SecretKey k;
  overlay::randomBytes(k);
  k.b[0] &= 248;  // X25519's clamping, as WireGuard's own tools store keys
  k.b[31] = static_cast<std::uint8_t>((k.b[31] & 127) | 64);
  char text[kKeyText + 1];
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = digits[k.b[i] >> 4];
    text[2 * i + 1] = digits[k.b[i] & 15];
  }
  text[kKeyText] = '\n';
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

namespace {

constexpr const char* kTokenFile = "node.token";
constexpr std::size_t kMaxToken = 512;

std::string tokenPath(const std::string& stateDir) { return (std::filesystem::path(stateDir) / kTokenFile).string(); }

bool tokenText(const std::string& t) {
  if (t.empty() || t.size() > kMaxToken) return false;
  for (char c : t)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

}  // namespace

Result<std::string> loadNodeToken(const std::string& stateDir) {
  Result<std::string> r;
  std::string path = tokenPath(stateDir);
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
  std::string t = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  overlay::wipe(text, sizeof text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  if (!tokenText(t)) {
    ::unlink(path.c_str());
    return r;
  }
  r.value = std::move(t);
  return r;
}

Error saveNodeToken(const std::string& stateDir, const std::string& token) {
  if (!tokenText(token)) return Error::of("the coordination server gave a node token that is not one");
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::of("cannot make the folder " + stateDir + ": " + sysErr());
  std::string path = tokenPath(stateDir);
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
  std::string path = tokenPath(stateDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::of("cannot remove the node token " + path + ": " + sysErr());
  return Error::none();
}

}  // namespace yarvo
