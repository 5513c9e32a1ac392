// The real program at start-up: phone mode comes on by itself only when it
// was left on and a phone password is set.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <thread>

#include <boost/asio.hpp>

#include "app/app.h"
#include "app/config.h"
#include "log/log.h"
#include "task/task.h"
#include "testutil.h"

extern char** environ;

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

int freePort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

bool canConnect(int port) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

bool logSays(const fs::path& log, const std::string& text) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The program in direct test mode with no display (a blank screen, no
// window), its phone port from the environment.
struct program {
  pid_t pid = -1;
  program(const fs::path& data, const fs::path& runtime, int phonePort) {
    std::vector<std::string> argv{YARVO_BIN, "-direct", std::to_string(freePort()), "-data", data.string()};
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
          v.rfind("YARVO_PHONE_PORT=", 0) == 0 || v.rfind("PATH=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
          v.rfind("XDG_", 0) == 0)
        continue;
      env.emplace_back(v);
    }
    // Its own home, so nothing it writes lands in the real one.
    env.push_back("HOME=" + (runtime.parent_path() / "home").string());
    env.push_back("PATH=/nonexistent");  // no browser to start
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("YARVO_PHONE_PORT=" + std::to_string(phonePort));
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~program() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
};

class PhoneStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("yarvo-phone-start-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "home");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    error_code ec;
    fs::remove_all(dir, ec);
  }
  // Settings as an earlier run left them.
  void leave(bool phoneOn, const std::string& phonePass) {
    logOpen((dir / "setup.log").string());
    App app((dir / "data").string(), loadConfig((dir / "data").string()));
    if (!phonePass.empty()) ASSERT_FALSE(app.SetPhonePass(phonePass));
    app.setPhoneOn(phoneOn);
  }
  fs::path dir;
};

TEST_F(PhoneStartup, OnAgainWithAPhonePassword) {
  leave(true, "phone-secret-4");
  int port = freePort();
  program p(dir / "data", dir / "run", port);
  EXPECT_TRUE(eventually([&] { return canConnect(port); }));
  // The line is written once the port listens, so it can come a moment
  // after the port answers.
  EXPECT_TRUE(eventually([&] { return logSays(dir / "data" / "yarvo.log", "phone mode on: port " + std::to_string(port)); }));
}

TEST_F(PhoneStartup, StaysOffWithoutOne) {
  leave(true, "");
  int port = freePort();
  program p(dir / "data", dir / "run", port);
  // The UI listens after the phone step: once it does, the phone step is behind us.
  ASSERT_TRUE(eventually([&] { return logSays(dir / "data" / "yarvo.log", "ui http://"); }));
  EXPECT_FALSE(canConnect(port));
  EXPECT_FALSE(logSays(dir / "data" / "yarvo.log", "phone mode on"));
}

}  // namespace
}  // namespace yarvo::test
