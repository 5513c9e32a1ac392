// The single-instance lock on Linux: a lock file held with flock for the
// owner's lifetime, and a Unix socket beside it on which later starts ask
// the owner to show its UI.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "window/instance.h"

namespace yarvo {

namespace {

namespace local = asio::local;

constexpr const char* kRaise = "raise\n";
// A caller that connects and says nothing must not hold the owner's slot.
constexpr auto kReadLimit = std::chrono::seconds(5);
// The owner takes the lock and opens its socket in one go at start-up; a
// start that finds the lock taken but no socket yet waits this long for it.
constexpr int kConnectTries = 100;
constexpr auto kConnectPause = std::chrono::milliseconds(50);

// A folder only this user may enter, or nothing.
bool privateFolder(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string runtimeFolder(const std::string& override) {
  if (!override.empty()) return privateFolder(override) ? override : "";
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/' && privateFolder(x)) return x;
  // /tmp is shared: the folder must be ours and closed to everyone else,
  // never a symlink or a folder someone made for us.
  std::string dir = "/tmp/yarvo-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return privateFolder(dir) ? dir : "";
}

bool fillAddr(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// Tells the owner to show its UI; false when its socket never answered.
bool askOwner(const std::string& sock) {
  sockaddr_un a{};
  if (!fillAddr(sock, a)) return false;
  for (int i = 0; i < kConnectTries; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ssize_t n = ::send(fd, kRaise, std::strlen(kRaise), MSG_NOSIGNAL);
      ::close(fd);
      return n == static_cast<ssize_t>(std::strlen(kRaise));
    }
    ::close(fd);
    std::this_thread::sleep_for(kConnectPause);
  }
  return false;
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

awaitable<void> answerCaller(std::shared_ptr<local::stream_protocol::socket> s, std::function<void()> onRaise) {
  if (!sameUser(s->native_handle())) co_return;
  // The timer's handler may run after this task has ended, so it keeps the
  // socket alive itself.
  asio::steady_timer limit(s->get_executor(), kReadLimit);
  limit.async_wait([s](boost::system::error_code ec) {
    if (!ec) s->close(ec);
  });
  std::string line;
  char buf[32];
  while (line.find('\n') == std::string::npos && line.size() < 64) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), useAwait);
    if (ec) break;
    line.append(buf, n);
  }
  limit.cancel();
  if (line.rfind(kRaise, 0) == 0 && onRaise) onRaise();
}

awaitable<void> acceptCallers(std::shared_ptr<local::stream_protocol::acceptor> acc, std::function<void()> onRaise) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(useAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
      // Out of descriptors or the like: wait a little rather than spin.
      co_await sleepFor(std::chrono::milliseconds(200));
      continue;
    }
    auto ex = s.get_executor();
    spawnDetached(ex, answerCaller(std::make_shared<local::stream_protocol::socket>(std::move(s)), onRaise));
  }
}

class unixLock final : public instanceLock {
 public:
  unixLock(int lockFd, int listenFd) : lockFd_(lockFd), listenFd_(listenFd) {}
  ~unixLock() override {
    if (listenFd_ >= 0) ::close(listenFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  void serve(Executor ex, std::function<void()> onRaise) override {
    if (listenFd_ < 0) return;
    // From here the socket belongs to the accept task and goes with its
    // executor, which may be gone before this lock is.
    auto acc = std::make_shared<local::stream_protocol::acceptor>(ex);
    boost::system::error_code ec;
    acc->assign(local::stream_protocol(), listenFd_, ec);
    if (ec) return;
    listenFd_ = -1;
    spawnDetached(ex, acceptCallers(std::move(acc), std::move(onRaise)));
  }

 private:
  int lockFd_;
  int listenFd_;
};

int listenOn(const std::string& sock) {
  sockaddr_un a{};
  if (!fillAddr(sock, a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // We hold the lock, so whatever sits at this name is a dead owner's.
  ::unlink(sock.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string canonicalDataDir(const std::string& dataDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dataDir, ec), ec);
  if (ec) p = fs::absolute(dataDir, ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::unique_ptr<instanceLock> singleInstance(const std::string& dataDir, const std::string& runtimeDir) {
  std::string dir = runtimeFolder(runtimeDir);
  if (dir.empty()) return std::make_unique<unixLock>(-1, -1);
  std::string sock = dir + "/" + instanceName(canonicalDataDir(dataDir));
  std::string lockPath = sock + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return std::make_unique<unixLock>(-1, -1);
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    if (e != EWOULDBLOCK) return std::make_unique<unixLock>(-1, -1);
    // Another instance owns the folder: even when it does not answer, a
    // second host with the same ID must not start.
    (void)askOwner(sock);
    return nullptr;
  }
  return std::make_unique<unixLock>(lockFd, listenOn(sock));
}

}  // namespace yarvo
