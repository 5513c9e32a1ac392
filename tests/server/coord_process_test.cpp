// yarvo-server as a process with the coordination service: its STUN port
// from -stun, the register answer that names it, a relayed frame, and a
// SIGTERM that ends open polls and relay connections without waiting out
// their time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "coord_fixture.h"
#include "pg_server.h"

namespace yarvo::test {
namespace {

using udp = asio::ip::udp;

pid_t spawnServer(const std::vector<std::string>& args, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> argv{const_cast<char*>(YARVO_SERVER_BIN)};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(YARVO_SERVER_BIN, argv.data());
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

int freeUDPPort() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

TEST(CoordProcess, StunRegisterRelayAndStop) {
  auto dir = tempDir("coordproc");
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  int stunPort = freeUDPPort();
  pid_t pid = spawnServer({"-listen", addr, "-data", dir + "/data", "-stun", "127.0.0.1:" + std::to_string(stunPort)},
                          dir + "/out.txt");
  IoFixture io;
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = io.run(httpFetch("GET", "http://" + addr + "/r/health", {}, "", std::chrono::seconds(2)));
    up = !r.err && r.value.status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);

  // Accounts and keys go straight into the server's database file.
  auto st = srv::openStore("sqlite:" + dir + "/data/yarvo-server.db");
  ASSERT_FALSE(st.err) << st.err.message();
  auto acc = st.value->upsertAccount("https://issuer.test", "ann", "ann@example.com", "Ann", srv::wallMillis());
  auto keyFor = [&] {
    std::string k = srv::randomHex(32);
    st.value->putAuthKey(srv::sha256Hex(k), acc.value.id, srv::wallMillis() + 3600000);
    return k;
  };
  std::string base = "http://" + addr + "/r/coord";
  auto reg = [&](int i, const std::string& name) {
    auto r = call(io, "POST", base + "/register", {{"Content-Type", "application/json"}},
                  json{{"node_key", nodeKey(i)}, {"host_name", name}, {"auth_key", keyFor()}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  auto a = reg(1, "yarvo-111222333"), b = reg(2, "yarvo-444555666");
  EXPECT_EQ(a["stun"], json::array({"127.0.0.1:" + std::to_string(stunPort)}));
  std::string ta = a["node_token"], tb = b["node_token"];
  auto look = call(io, "POST", base + "/lookup", {{"Authorization", "Node " + ta}},
                   json{{"host_name", "yarvo-444555666"}}.dump());
  ASSERT_EQ(look.status, 200) << look.body;

  // The STUN port from -stun answers a Binding Request with our source.
  udp::socket sock(io.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string req = std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + "transaction!";
  sock.send_to(asio::buffer(req), udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(stunPort)));
  struct timeval tv{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf(512, '\0');
  udp::endpoint from;
  error_code ec;
  auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GE(n, 32u);
  EXPECT_EQ(buf.substr(8, 12), "transaction!");

  {
    coordNode na, nb;
    na.key = nodeKey(1);
    nb.key = nodeKey(2);
    relayClient ra(io, addr, ta), rb(io, addr, tb);
    ASSERT_EQ(ra.status, 101);
    ASSERT_EQ(rb.status, 101);
    ASSERT_TRUE(ra.send(nb.raw() + "across the server"));
    EXPECT_EQ(rb.next().value_or(""), na.raw() + "across the server");

    // A poll and two relay connections are open: the stop still comes at once.
    auto v = json::parse(call(io, "GET", base + "/poll?v=0", {{"Authorization", "Node " + tb}}).body)["v"];
    auto waiting = std::async(std::launch::async, [&] {
      IoFixture io2;
      return call(io2, "GET", base + "/poll?v=" + std::to_string(v.get<std::int64_t>()),
                  {{"Authorization", "Node " + tb}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waiting.get().status, 200) << "the open poll got its answer";
    EXPECT_FALSE(rb.next(std::chrono::milliseconds(5000))) << "relay connections end";
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(dir + "/data/yarvo-server.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(log.find("requests still open"), std::string::npos) << "no poll held the stop: " << log;
  }
  st.value->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yarvo::test
