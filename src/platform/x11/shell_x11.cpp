#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/shell.h"

extern char** environ;

namespace yarvo {

namespace {

std::string findOnPath(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;  // an empty entry would mean the current directory: not for a browser
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Starts argv[0] (an absolute path) with the given arguments and returns at
// once; a detached thread reaps the child so it never lingers as a zombie.
Error startProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::of("nothing to start");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our sockets are not close-on-exec: a browser that outlived us would
  // otherwise keep the UI and session ports bound.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
#ifdef POSIX_SPAWN_SETSID
  // Its own session: a Ctrl-C meant for us does not close the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#endif
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::of("start " + argv[0] + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error::none();
}

std::string autostartFile() {
  auto base = userConfigDir();
  if (base.empty()) return "";
  return base + "/autostart/yarvo.desktop";
}

// The Exec line's value for exe: quoted per the desktop-entry rules (\, ",
// ` and $ escaped inside the quotes, % doubled), then with the backslashes
// doubled once more because the whole value is itself an escaped string.
std::string execValue(const std::string& exe) {
  std::string q = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q.push_back('\\');
    if (c == '%') q.push_back('%');
    q.push_back(c);
  }
  q += "\" -tray";
  std::string out;
  for (char c : q) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string readExecLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (inEntry && line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return "";
}

}  // namespace

std::vector<std::string> browserCommand(const std::string& url, const std::string& profileDir) {
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) {
    auto full = findOnPath(name);
    if (full.empty()) continue;
    std::vector<std::string> cmd{full};
    // Chromium refuses to start as root without it; everyone else keeps
    // the sandbox.
    if (::geteuid() == 0) cmd.push_back("--no-sandbox");
    if (!profileDir.empty()) {
      cmd.push_back("--user-data-dir=" + profileDir);
      // A profile of its own would otherwise greet the user with first-run pages.
      cmd.push_back("--no-first-run");
      cmd.push_back("--no-default-browser-check");
    }
    cmd.push_back("--app=" + url);
    return cmd;
  }
  if (auto xdg = findOnPath("xdg-open"); !xdg.empty()) return {xdg, url};
  return {};
}

Error openBrowserApp(const std::string& url, const std::string& profileDir) {
  auto cmd = browserCommand(url, profileDir);
  if (cmd.empty()) return Error::of("no browser found");
  return startProgram(cmd);
}

Error openLink(const std::string& url) {
  // Only web links: anything else could be a file to run or an option.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return Error::of("not a web link");
  auto xdg = findOnPath("xdg-open");
  if (xdg.empty()) return Error::of("xdg-open not found");
  return startProgram({xdg, url});
}

const char* platformName() { return "linux"; }

bool hasDesktop() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

Error openFolder(const std::string& path) {
  auto xdg = findOnPath("xdg-open");
  if (xdg.empty()) return Error::of("xdg-open not found");
  return startProgram({xdg, path});
}

bool autostartOn() {
  auto file = autostartFile();
  auto exe = executablePath();
  if (file.empty() || exe.empty()) return false;
  return readExecLine(file) == execValue(exe);
}

Error setAutostart(bool on) {
  auto file = autostartFile();
  if (file.empty()) return Error::of("no home folder for the autostart entry");
  if (!on) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return Error::none();
    return Error::of("remove " + file + ": " + std::strerror(errno));
  }
  auto exe = executablePath();
  if (exe.empty()) return Error::of("cannot find this program's path");
  if (exe.find_first_of("\n\r") != std::string::npos) return Error::of("program path cannot go in an autostart entry");
  auto dir = file.substr(0, file.rfind('/'));
  if (auto err = makeDirs(dir)) return err;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Yarvo\n"
      "Comment=Yarvo remote desktop, hidden in the tray\n"
      "Exec=" +
      execValue(exe) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomic(file, text);
}

}  // namespace yarvo
