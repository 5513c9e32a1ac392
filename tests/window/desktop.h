#pragma once
// The program as a desktop user starts it, and the looks a test takes at its
// window: found by title with xdotool, closed as a window manager closes it
// (WM_DELETE_WINDOW), pixels read back, screenshots of the whole screen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace yarvo::test {

inline bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// The program with its environment replaced where given ("NAME=" alone
// removes NAME); stdout goes to outFile. Ended and reaped at the end.
struct program {
  pid_t pid = -1;
  int status = -1;
  program(const std::vector<std::string>& args, const std::vector<std::string>& envOverride,
          const std::string& outFile) {
    std::vector<std::string> argv{YARVO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (auto& o : envOverride)
        if (kv.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
      if (!replaced) env.push_back(kv);
    }
    for (auto& o : envOverride)
      if (o.back() != '=') env.push_back(o);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~program() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      if (exitStatus(std::chrono::seconds(10)) == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;
  // The exit status once it has ended within limit, else -1.
  int exitStatus(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid <= 0) return status;
    int st = 0;
    bool done = waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit);
    if (!done) return -1;
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
  }
};

inline std::string runOut(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The windows titled title, visible ones only when asked.
inline std::vector<Window> windowsNamed(const std::string& display, const std::string& title, bool visibleOnly) {
  std::string cmd = "DISPLAY=" + display + " xdotool search " + (visibleOnly ? "--onlyvisible " : "") +
                    "--name '^" + title + "$' 2>/dev/null";
  std::vector<Window> ws;
  std::string out = runOut(cmd);
  for (std::size_t i = 0; i < out.size();) {
    std::size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    if (j > i) ws.push_back(std::stoul(out.substr(i, j - i)));
    i = j + 1;
  }
  return ws;
}

// What a window manager sends when the user clicks the close button.
inline void closeWindow(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

struct rgb {
  int r = 0, g = 0, b = 0;
};

// The colour at (x, y) inside the window, as shown on the screen.
inline rgb pixelAt(Display* d, Window w, int x, int y) {
  Window child;
  int rx = 0, ry = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XImage* img = XGetImage(d, DefaultRootWindow(d), rx, ry, 1, 1, AllPlanes, ZPixmap);
  if (!img) return {};
  unsigned long p = XGetPixel(img, 0, 0);
  rgb c{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  XDestroyImage(img);
  return c;
}

}  // namespace yarvo::test
