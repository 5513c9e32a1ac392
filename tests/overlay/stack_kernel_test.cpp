// Our stack against the kernel's TCP: a TUN device moved into a network
// namespace the test makes, the kernel's end addressed 100.64.0.2 in there,
// our stack on the other end of the device. The kernel echoes what our stack
// dials it with, over IPv4 and IPv6, and dials our listener in turn.
// Needs root, /dev/net/tun, ip and python3; says which is missing and skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "overlay/stack/stack.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

constexpr const char* kEcho = R"(
import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('::', 5001))
s.listen(8)
while True:
    c, _ = s.accept()
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
)";

// Dials our listener, sends 4 MiB while it reads them back, exits 0 when they match.
constexpr const char* kClient = R"(
import socket, sys, threading
data = bytes((i * 7 + (i >> 9)) & 255 for i in range(4 << 20))
c = socket.create_connection((sys.argv[1], 7400), timeout=30)
got = bytearray()
def read():
    while True:
        d = c.recv(65536)
        if not d:
            break
        got.extend(d)
r = threading.Thread(target=read)
r.start()
c.sendall(data)
c.shutdown(socket.SHUT_WR)
r.join()
sys.exit(0 if bytes(got) == data else 1)
)";

class kernelLab {
 public:
  kernelLab() {
    if (::geteuid() != 0) { fail("not root"); return; }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) { fail("/dev/net/tun is missing"); return; }
    if (sh("ip -V") != 0) { fail("ip (iproute2) is missing"); return; }
    if (sh("/usr/bin/python3 -c pass") != 0) { fail("/usr/bin/python3 is missing"); return; }
    ns = "yvstk" + std::to_string(::getpid());
    dev = "yvs" + std::to_string(::getpid() % 100000);
    if (sh("ip netns add " + ns) != 0) { fail("cannot make a network namespace"); return; }
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) { fail("cannot open /dev/net/tun"); return; }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) { fail("cannot make a TUN device"); return; }
    const std::string in = "ip -n " + ns + " ";
    if (sh("ip link set dev " + dev + " netns " + ns) != 0 || sh(in + "link set lo up") != 0 ||
        sh(in + "link set dev " + dev + " mtu 1280 up") != 0 ||
        sh(in + "addr add 100.64.0.2/32 dev " + dev) != 0 ||
        sh(in + "addr add fd7a:115c:a1e0::2/128 dev " + dev + " nodad") != 0 ||
        sh(in + "route add 100.64.0.1/32 dev " + dev) != 0 ||
        sh(in + "route add fd7a:115c:a1e0::1/128 dev " + dev) != 0)
      { fail("cannot set up the namespace's link"); return; }
    ready = true;
  }
  ~kernelLab() {
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
    if (!ns.empty()) sh("ip netns del " + ns);
  }

  // Runs python3 with a script inside the namespace.
  pid_t python(const char* script, const std::string& arg = "") {
    pid_t p = ::fork();
    if (p == 0) {
      if (arg.empty())
        ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "/usr/bin/python3", "-c", script, (char*)nullptr);
      else
        ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "/usr/bin/python3", "-c", script, arg.c_str(),
                 (char*)nullptr);
      ::_exit(127);
    }
    children.push_back(p);
    return p;
  }

  bool ready = false;
  std::string skip, ns, dev;
  int fd = -1;
  std::vector<pid_t> children;

 private:
  void fail(std::string why) { skip = std::move(why); }
};

// Moves packets between the TUN device and the stack until stopped.
struct tunPump {
  tunPump(int fd, stackPtr s) : fd(fd), s(std::move(s)), th([this] { run(); }) {}
  ~tunPump() {
    stop = true;
    th.join();
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      struct pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) s->deliver(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
    }
  }
  int fd;
  stackPtr s;
  std::atomic<bool> stop{false};
  std::thread th;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  return v;
}

awaitable<std::vector<std::uint8_t>> echoThrough(StreamPtr s, const std::vector<std::uint8_t>* out) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex);
  asio::co_spawn(
      ex, [](StreamPtr s, const std::vector<std::uint8_t>* out) -> awaitable<void> {
        EXPECT_FALSE(co_await s->writeAll(asio::buffer(*out)));
      }(s, out),
      [done](std::exception_ptr) { done->fire(); });
  std::vector<std::uint8_t> got, buf(65536);
  while (got.size() < out->size()) {
    auto r = co_await s->readSome(asio::buffer(buf));
    if (!r.ok()) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value));
  }
  co_await done->wait();
  co_return got;
}

TEST(StackKernel, EchoesBothWaysWithLinuxTCP) {
  kernelLab lab;
  if (!lab.ready) SKIP_OR_FAIL_ON_CI("the kernel test is skipped: " << lab.skip);
  stackConfig c;
  c.addr4 = asio::ip::make_address_v4("100.64.0.1");
  c.addr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::1");
  int fd = lab.fd;
  auto st = stack::start(c, [fd](std::span<const std::uint8_t> p) {
    if (::write(fd, p.data(), p.size()) < 0) {
      // A full device queue drops the packet, as a link would.
    }
  });
  ASSERT_TRUE(st.ok()) << st.err.message();
  tunPump pump(lab.fd, st.value);
  test::IoFixture io;
  lab.python(kEcho);

  auto data = pattern(16 << 20);
  for (const char* to : {"100.64.0.2", "fd7a:115c:a1e0::2"}) {
    SCOPED_TRACE(to);
    auto got = io.run(
        [](stackPtr s, std::string to, const std::vector<std::uint8_t>* data) -> awaitable<std::vector<std::uint8_t>> {
          Result<StreamPtr> d;
          // The echo server may still be starting.
          for (int i = 0; i < 100; ++i) {
            d = co_await s->dial(asio::ip::make_address(to), 5001, Clock::now() + 5s, nullptr);
            if (d.ok() || !d.err.is(errKind::refused)) break;
            co_await sleepFor(50ms);
          }
          if (!d.ok()) {
            ADD_FAILURE() << d.err.message();
            co_return std::vector<std::uint8_t>{};
          }
          auto got = co_await echoThrough(d.value, data);
          d.value->close();
          co_return got;
        }(st.value, to, &data),
        std::chrono::seconds(120));
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
  }

  // The kernel dials our listener and gets its bytes back.
  auto l = st.value->listen(7400);
  ASSERT_TRUE(l.ok());
  for (const char* from : {"100.64.0.1", "fd7a:115c:a1e0::1"}) {
    SCOPED_TRACE(from);
    pid_t client = lab.python(kClient, from);
    io.run(
        [](ListenerPtr l) -> awaitable<void> {
          auto s = co_await l->accept();
          CO_ASSERT_TRUE(s.ok());
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            auto r = co_await s.value->readSome(asio::buffer(buf));
            if (!r.ok()) {
              EXPECT_TRUE(r.err.is(errKind::eof)) << r.err.message();
              break;
            }
            EXPECT_FALSE(co_await s.value->writeAll(asio::buffer(buf.data(), r.value)));
          }
          s.value->close();
        }(l.value),
        std::chrono::seconds(120));
    int status = -1;
    ::waitpid(client, &status, 0);
    lab.children.erase(std::find(lab.children.begin(), lab.children.end(), client));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  st.value->close();
}

}  // namespace
