#pragma once
// A small lab for running whole nodes against Debian's wireguard-go:
// network namespaces of our own, a wireguard-go daemon on a TUN device in
// one of them, sockets opened inside a namespace, and peer programs run
// there with their output read back. Shared by the node interop test and
// the overlay benchmark, so it uses no test framework.
//
// Everything a lab makes (namespaces, devices, daemons, key files) is
// removed by down(), which the owners call even when a check failed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "overlay/wg/crypto.h"

namespace yarvo::overlay::wglab {

inline int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool have(const std::string& tool) { return sh("command -v " + tool) == 0; }

inline std::string b64(Bytes b) {
  std::string s(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), b.data(), static_cast<int>(b.size()));
  s.resize(n);
  return s;
}

// Why a lab cannot run here, or "" when it can.
inline std::string missing(const std::vector<std::string>& tools) {
  if (geteuid() != 0) return "not root: network namespaces need it";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  for (auto& t : tools)
    if (!have(t)) return t + " is not installed (scripts/setup.sh installs it)";
  return "";
}

// Runs f with the calling thread in namespace ns: a socket stays in the
// namespace it was made in, whatever the thread does afterwards.
template <class F>
bool inNamespace(const std::string& ns, F&& f) {
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (ok) {
    f();
    if (setns(self, CLONE_NEWNET) != 0) std::abort();  // the rest of the process must not stay in there
  }
  if (self >= 0) close(self);
  if (target >= 0) close(target);
  return ok;
}

// A program run inside a namespace with its standard output on a pipe.
struct child {
  pid_t pid = -1;
  int out = -1;

  bool start(const std::string& ns, const std::vector<std::string>& argv) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> args;
      for (const char* a : {"ip", "netns", "exec"}) args.push_back(const_cast<char*>(a));
      args.push_back(const_cast<char*>(ns.c_str()));
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp("ip", args.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
    return pid > 0;
  }

  // One line of its output, or "" when none came within ms.
  std::string line(int ms) {
    std::string s;
    char c;
    while (out >= 0) {
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0 || read(out, &c, 1) != 1 || c == '\n') break;
      s += c;
    }
    return s;
  }

  // Its exit code; it is killed after ms.
  int wait(int ms) {
    int st = 0;
    for (int waited = 0; pid > 0; waited += 10) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (waited >= ms) stop();
      usleep(10000);
    }
    return -2;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

  ~child() {
    stop();
    if (out >= 0) close(out);
  }
};

// wireguard-go on device dev in its own namespace ns, with a fresh key.
struct wgPeer {
  std::string ns, dev, keyFile, error;
  pid_t daemon = -1;
  bool ownNs = false;
  Key32 publicKey{};

  std::string in(const std::string& cmd) const { return "ip netns exec " + ns + " " + cmd; }

  // Makes the namespace (unless it exists), starts the daemon, gives the
  // device its key, listen port and addresses ("10.77.0.2/24", ...) and
  // brings it up.
  bool up(std::string nsName, std::string devName, std::uint16_t port, const std::vector<std::string>& addrs) {
    ns = std::move(nsName);
    dev = std::move(devName);
    if (sh("ip netns list | grep -qw " + ns) != 0) {
      if (sh("ip netns add " + ns) != 0) return fail("cannot create a network namespace");
      ownNs = true;
    }
    sh(in("ip link set lo up"));
    daemon = fork();
    if (daemon == 0) {
      setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "wireguard-go", "-f", dev.c_str(), (char*)nullptr);
      _exit(127);
    }
    // The daemon makes its device and control socket in its own time.
    for (int i = 0; i < 250 && access(("/var/run/wireguard/" + dev + ".sock").c_str(), F_OK) != 0; i++) usleep(20000);
    SecretKey raw;
    randomBytes(raw);
    PrivateKey k;
    PrivateKey::fromBytes(raw, k);
    publicKey = k.publicKey();
    keyFile = "/tmp/yarvo-lab-" + dev + ".key";
    unlink(keyFile.c_str());
    int kf = open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string line = b64(k.rawBytes()) + "\n";
    if (kf < 0 || write(kf, line.data(), line.size()) != ssize_t(line.size())) {
      if (kf >= 0) close(kf);
      return fail("cannot write wireguard-go's key file");
    }
    close(kf);
    bool ok = sh(in("wg set " + dev + " private-key " + keyFile + " listen-port " + std::to_string(port))) == 0;
    for (auto& a : addrs)
      ok = ok && sh(in("ip addr add " + a + " dev " + dev + (a.find(':') != std::string::npos ? " nodad" : ""))) == 0;
    ok = ok && sh(in("ip link set " + dev + " up")) == 0;
    return ok || fail("wireguard-go did not come up");
  }

  bool setPeer(const Key32& key, const std::string& allowed, const std::string& endpoint) {
    return sh(in("wg set " + dev + " peer " + b64(key) + " allowed-ips " + allowed + " endpoint " + endpoint)) == 0;
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  void down() {
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      int st;
      bool gone = false;
      for (int i = 0; i < 100 && !(gone = waitpid(daemon, &st, WNOHANG) == daemon); i++) usleep(20000);
      if (!gone) {
        kill(daemon, SIGKILL);
        waitpid(daemon, &st, 0);
      }
      daemon = -1;
    }
    // ip netns exec leaves wireguard-go itself behind a SIGTERM'd parent
    // only when it forked; the namespace's deletion takes the device along.
    if (!ns.empty()) sh("ip netns pids " + ns + " | xargs -r kill -9");
    if (ownNs) sh("ip netns del " + ns);
    ownNs = false;
    if (!keyFile.empty()) unlink(keyFile.c_str());
    keyFile.clear();
  }
};

}  // namespace yarvo::overlay::wglab
