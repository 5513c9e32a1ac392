// Starts the real program in direct test mode with a fake browser on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "tmpdir.h"

extern char** environ;

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using yarvo::test::modeOf;
using yarvo::test::slurp;
using yarvo::test::spit;
using yarvo::test::tmpDir;

namespace {

unsigned short freePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool canConnect(const std::string& host, unsigned short port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(host), port}, ec);
  return !ec;
}

std::string httpGet(unsigned short port, const std::string& path) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string got;
  char buf[1024];
  boost::system::error_code ec;
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// The program, started with PATH pointing at a folder with a fake browser.
struct program {
  pid_t pid = -1;
  // out: the descriptor for its standard output and error, else /dev/null.
  program(const std::vector<std::string>& args, const std::string& binDir, int out = -1) {
    std::vector<std::string> argv{YARVO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PATH=", 5) != 0 && std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_", 4) != 0)
        env.emplace_back(*e);
    env.push_back("PATH=" + binDir + ":/usr/bin:/bin");
    // A home and runtime folder inside the test's own, so that nothing the
    // program writes lands in the real ones.
    std::filesystem::create_directories(binDir + "/home");
    std::filesystem::create_directories(binDir + "/run");
    ::chmod((binDir + "/run").c_str(), 0700);
    env.push_back("HOME=" + binDir + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + binDir + "/run");
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&fa, out, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // -1 while still running.
  int exitStatus(std::chrono::milliseconds wait = 0ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~program() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

struct fakeBrowser {
  tmpDir bin;
  std::string argsFile;
  fakeBrowser() : argsFile(bin / "args") {
    spit(bin / "chromium", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + ".tmp' && mv '" + argsFile + ".tmp' '" +
                               argsFile + "'\n");
    ::chmod((bin / "chromium").c_str(), 0755);
  }
};

}  // namespace

TEST(Startup, DirectModeWithBrowser) {
  fakeBrowser fb;
  tmpDir d;
  auto data = d / "data/Yarvo";
  auto port = freePort();
  program p({"-direct", std::to_string(port), "-data", data, "-browser"}, fb.bin.path);

  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(fb.argsFile); })) << "browser never started";
  std::string args = slurp(fb.argsFile);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(args, m, std::regex(R"(--app=http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32})\n)"))) << args;
  auto uiPort = static_cast<unsigned short>(std::stoi(m[1]));
  std::string token = m[2];
  if (::geteuid() == 0) EXPECT_EQ(args.find("--no-sandbox\n"), 0u);

  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(d / "data"), 0700u);
  auto cfg = slurp(data + "/config.json");
  EXPECT_TRUE(std::regex_match(cfg, std::regex("\\{\n  \"id\": \"[1-9][0-9]{8}\",\n  \"name\": \"[^\"]+\"\n\\}"))) << cfg;
  EXPECT_EQ(modeOf(data + "/config.json"), 0600u);
  auto log = slurp(data + "/yarvo.log");
  EXPECT_EQ(modeOf(data + "/yarvo.log"), 0600u);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Yarvo 0\.6\.0 starting\n)"))) << log;
  EXPECT_NE(log.find(" ui http://127.0.0.1:" + std::to_string(uiPort) + "/#\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";

  EXPECT_TRUE(waitFor([&] { return canConnect("127.0.0.1", port); }));
  EXPECT_EQ(httpGet(uiPort, "/").find("HTTP/1.1 "), 0u) << "the UI port answers HTTP";
  EXPECT_EQ(p.exitStatus(200ms), -1) << "keeps running";

  // A second start keeps the ID, empties the log and makes a new token; with
  // the test port taken it logs the listen error and still serves the UI.
  ::kill(p.pid, SIGTERM);
  p.exitStatus(10s);
  std::filesystem::remove(fb.argsFile);
  spit(data + "/yarvo.log", "stale\n");
  boost::asio::io_context io;
  tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  program p2({"-direct", std::to_string(port), "-data", data, "-browser"}, fb.bin.path);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(fb.argsFile); }));
  EXPECT_EQ(slurp(data + "/config.json"), cfg);
  EXPECT_EQ(slurp(fb.argsFile).find(token), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return slurp(data + "/yarvo.log").find("listen: ") != std::string::npos; }));
  auto log2 = slurp(data + "/yarvo.log");
  EXPECT_EQ(log2.find("stale"), std::string::npos);
  EXPECT_NE(log2.find("address already in use"), std::string::npos) << log2;
  EXPECT_EQ(p2.exitStatus(), -1);
}

TEST(Startup, CommandLineExitStatuses) {
  fakeBrowser fb;
  tmpDir d;
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-h"}, 0},
               {{"-help"}, 0},
               {{"-nope"}, 2},
               {{"-direct"}, 2},
               {{"-tray=x"}, 2},
               {{"-data", d / "data", "7005", "-direct", "7005"}, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    program p(tc.args, fb.bin.path);
    EXPECT_EQ(p.exitStatus(15s), tc.status);
  }
  EXPECT_FALSE(std::filesystem::exists(fb.argsFile));
}

namespace {

// Everything the program wrote to the other end of out, once it has ended
// and closed it (a pseudo-terminal's master then reads EIO, a pipe EOF).
std::string drain(int fd) {
  std::string got;
  char buf[512];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

TEST(Startup, SecondStartTellsOnlyATerminal) {
  fakeBrowser fb;
  tmpDir d;
  std::string data = d / "data";
  auto port = freePort();
  program first({"-direct", std::to_string(port), "-data", data, "-browser"}, fb.bin.path);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(fb.argsFile); }));
  const std::vector<std::string> again{"-direct", std::to_string(freePort()), "-data", data};
  const std::string sentence =
      "Yarvo is already running with this data folder; its window was brought forward. Options given to this start "
      "were not used.";

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  {
    program second(again, fb.bin.path, terminal);
    ::close(terminal);
    EXPECT_EQ(second.exitStatus(15s), 0);
  }
  EXPECT_EQ(drain(master), sentence + "\r\n");

  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  {
    program second(again, fb.bin.path, pipeEnds[1]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(second.exitStatus(15s), 0);
  }
  EXPECT_EQ(drain(pipeEnds[0]), "") << "a pipe or a log gets nothing";

  EXPECT_EQ(first.exitStatus(), -1) << "the first start keeps running";
  EXPECT_TRUE(canConnect("127.0.0.1", port)) << "on its own port";
}
